#include "appcontext/connectionreaper.h"

#include <openssl/crypto.h>

#include "common/log.h"
#include "rpc/virtualconnection.h"

namespace kwq {

namespace {

void closeAndRelease(std::shared_ptr<VirtualConnection> connection) {
    try {
        connection->close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(getLogger("appcontext"), "Closing a virtual connection failed: " << e.what());
    }
    connection.reset();  // the destruction joins here too
}

}  // namespace

ConnectionReaper::ConnectionReaper() : thread_([this] { run(); }) {}

ConnectionReaper::~ConnectionReaper() { stop(); }

void ConnectionReaper::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ConnectionReaper::add(std::shared_ptr<VirtualConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(connection));
            changed_.notify_all();
            return;
        }
    }
    // The owner is ending: no thread of the gateway runs any more that a
    // join here could hold up.
    closeAndRelease(std::move(connection));
}

void ConnectionReaper::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

bool ConnectionReaper::queueEmpty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty();
}

void ConnectionReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            // Stopping, and nothing is left; the final PDUs this thread
            // protected used the TLS library's per-thread state.
            lock.unlock();
            OPENSSL_thread_stop();
            return;
        }
        auto connection = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        closeAndRelease(std::move(connection));  // never on an I/O thread
        // The TLS library's per-thread state (the final PDUs were signed here)
        // is released before the thread waits again: at exit the library may
        // be cleaned up before the context's end stops this thread.
        if (queueEmpty()) OPENSSL_thread_stop();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace kwq
