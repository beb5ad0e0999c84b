// Calls made on the thread that runs an io_context, for tests whose server
// objects belong to that thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>

namespace kwq::testutil {

// Runs `call` on the thread that runs `io` and waits until it returned.
inline void runOnIoThread(boost::asio::io_context& io, const std::function<void()>& call) {
    std::promise<void> done;
    boost::asio::post(io, [&] {
        call();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace kwq::testutil
