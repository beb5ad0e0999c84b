// Ends virtual connections off the I/O threads. Closing a virtual
// connection joins its worker threads; a thread that runs the gateway's I/O
// service must never wait for that, so the registry hands the connections it
// drops there to the reaper's own thread, which closes them and lets go of
// them.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace kwq {

class VirtualConnection;

class ConnectionReaper {
public:
    ConnectionReaper() = default;
    // Closes what is still queued, then ends the thread.
    ~ConnectionReaper();
    ConnectionReaper(const ConnectionReaper&) = delete;
    ConnectionReaper& operator=(const ConnectionReaper&) = delete;

    // Starts the thread if it does not run yet: the server starts it with
    // its I/O threads, so that the gateway's threads are there from the
    // start and stay as they are.
    void start();
    // Queues a connection to be closed and released; starts the thread on
    // first use.
    void add(std::shared_ptr<VirtualConnection> connection);
    // Waits until every connection queued before the call is closed and
    // released.
    void drain();

private:
    void run();
    void startLocked();  // under mutex_
    bool queueEmpty();   // takes mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<VirtualConnection>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kwq
