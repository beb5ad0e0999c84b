#include "radu/tsgatewaypacker.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "appcontext/appcontexttsgw.h"
#include "common/log.h"

namespace kwq {

namespace {

auto logger() {
    static auto log = getLogger("RPCProxy");
    return log;
}

// Stops an I/O service and joins its thread unless the caller is that thread.
// Returns whether the thread object may be dropped.
bool stopAndJoin(boost::asio::io_context& io, boost::thread& thread) {
    io.stop();
    if (thread.get_id() == boost::this_thread::get_id()) return false;
    if (thread.joinable()) thread.join();
    return true;
}

}  // namespace

TSGateWayPacker::TSGateWayPacker(RpcProxy& owner, IoPointer processingIo, IoPointer receivingIo)
    : tunnel(*processingIo, *receivingIo),
      rpcProxy_(owner),
      processingIo_(std::move(processingIo)),
      receivingIo_(std::move(receivingIo)),
      shared_(std::make_shared<ThreadShared>()) {
    processingThread_ = std::make_unique<boost::thread>(
        [io = processingIo_, shared = shared_] { runProcessing(io, shared); });
    processingThreadId_ = processingThread_->get_id();
}

TSGateWayPacker::~TSGateWayPacker() {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (receivingThread_ && stopAndJoin(*receivingIo_, *receivingThread_)) receivingThread_.reset();
    }
    std::lock_guard<std::mutex> lock(processingMutex_);
    if (processingThread_ && !stopAndJoin(*processingIo_, *processingThread_)) {
        // The last owner let go on the processing thread itself: it ends as
        // soon as the current handler returns.
        processingThread_->detach();
    }
}

void TSGateWayPacker::setCookie(const std::array<std::uint8_t, 16>& value) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->cookie = value;
    tunnel.cookie = value;
}

void TSGateWayPacker::runProcessing(IoPointer io, std::shared_ptr<ThreadShared> shared) {
    log4cplus::getNDC().push("processing");
    auto work = boost::asio::make_work_guard(*io);
    bool failed = false;
    try {
        io->run();
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "runProcessing: There was and exception. Closing thread.");
        failed = true;
    }
    std::array<std::uint8_t, 16> cookie;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        cookie = shared->cookie;
    }
    auto& context = AppContextTsGateway::getInstance();
    if (failed)
        context.postCloseVirtualConnection(cookie);
    else
        context.postRemoveVirtualConnection(cookie);
    log4cplus::getNDC().pop();
    OPENSSL_thread_stop();
    work.reset();
}

void TSGateWayPacker::stopThreads() {
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (receivingThread_ && stopAndJoin(*receivingIo_, *receivingThread_)) receivingThread_.reset();
    }
    if (processingThreadId_ == boost::this_thread::get_id()) {
        processingIo_->stop();  // the processing thread itself: it ends after this handler
    } else {
        std::lock_guard<std::mutex> lock(processingMutex_);
        if (processingThread_ && stopAndJoin(*processingIo_, *processingThread_)) processingThread_.reset();
    }
    removeTunnelEntries(tunnel.tunnelInfo);
}

void TSGateWayPacker::finishReceivePipe(std::uint32_t) {}

}  // namespace kwq
