// The transport under a connection's TLS stream: a TCP socket used in
// non-blocking mode. A read that finds no data fails at once with
// would_block, so that the connection can wait for readability on its I/O
// service without holding its lock. A write waits until the socket takes
// data, at most the write time limit without progress, and gives up early
// when the connection is being closed.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>

namespace kwq {

class TimedSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using executor_type = socket_type::executor_type;

    explicit TimedSocket(boost::asio::io_context& io) : io_(io), socket_(io) {}

    socket_type& socket() { return socket_; }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    executor_type get_executor() { return socket_.get_executor(); }

    // A write that makes no progress for `timeout` fails with timed_out; one
    // that finds *abort set fails with operation_aborted. A write on the
    // thread that runs the I/O service (the HTTPS server thread) waits at
    // most `ioThreadTimeout`: every other connection waits while it does.
    void setWriteLimit(std::chrono::milliseconds timeout, std::chrono::milliseconds ioThreadTimeout,
                       const std::atomic<bool>* abort) {
        writeTimeout_ = timeout;
        ioThreadWriteTimeout_ = std::min(timeout, ioThreadTimeout);
        abort_ = abort;
    }

    template <typename MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        return socket_.read_some(buffers, ec);
    }

    template <typename ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        const auto limit = io_.get_executor().running_in_this_thread() ? ioThreadWriteTimeout_ : writeTimeout_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t n = socket_.write_some(buffers, ec);
            if (!ec) return n;
            if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return 0;
            if (!waitWritable(deadline, ec)) return 0;
        }
    }

private:
    // Waits in short slices, so that a close from another thread is seen soon.
    bool waitWritable(std::chrono::steady_clock::time_point deadline, boost::system::error_code& ec) {
        constexpr std::chrono::milliseconds slice(50);
        for (;;) {
            if (abort_ != nullptr && abort_->load()) {
                ec = boost::asio::error::operation_aborted;
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            const auto wait = std::min<std::chrono::steady_clock::duration>(slice, deadline - now);
            pollfd descriptor{socket_.native_handle(), POLLOUT, 0};
            const int ready = ::poll(&descriptor, 1,
                                     static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            if (ready > 0) return true;  // writable, or an error the next write reports
            if (ready < 0 && errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    boost::asio::io_context& io_;
    socket_type socket_;
    std::chrono::milliseconds writeTimeout_{30000};
    std::chrono::milliseconds ioThreadWriteTimeout_{30000};
    const std::atomic<bool>* abort_ = nullptr;
};

}  // namespace kwq
