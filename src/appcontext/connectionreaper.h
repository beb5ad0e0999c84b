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
    // Starts the thread: the context makes its reaper with itself, so that
    // the gateway's threads are there from the start and stay as they are
    // (a failed thread start fails the construction).
    ConnectionReaper();
    // stop()
    ~ConnectionReaper();
    ConnectionReaper(const ConnectionReaper&) = delete;
    ConnectionReaper& operator=(const ConnectionReaper&) = delete;

    // Queues a connection to be closed and released on the reaper's thread.
    // Once the reaper is stopped, the caller's thread closes and releases
    // it instead.
    void add(std::shared_ptr<VirtualConnection> connection);
    // Waits until every connection queued before the call is closed and
    // released.
    void drain();
    // Closes and releases what is queued, then ends the thread and joins
    // it. The owner calls it before anything that the closing uses goes;
    // never on the reaper's own thread.
    void stop();

private:
    void run();
    bool queueEmpty();  // takes mutex_

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<VirtualConnection>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace kwq
