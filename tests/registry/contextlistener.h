// The gateway's listener as the server runs it, for tests that drive whole
// connections in this process: it accepts on the application context's own
// I/O service (the one the proxy knows as its I/O threads) on 127.0.0.1 at
// an ephemeral port, with a throw-away certificate, and hands every
// connection to a connector.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "appcontext/appcontexttsgw.h"
#include "connection/tlstestutil.h"
#include "rpc/rpcconnector.h"
#include "testutil/iothread.h"

namespace kwq::testing {

class ContextListener {
public:
    // `limits`: the deadlines and bounds of the connections it accepts.
    explicit ContextListener(AppContextTsGateway& context, HttpsConnectionLimits limits = HttpsConnectionLimits())
        : context_(context),
          limits_(limits),
          tls_(boost::asio::ssl::context::tls_server),
          acceptor_(context.getIoService(),
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        testutil::useThrowAwayCertificate(tls_);
        testutil::runOnIoThread(context_.getIoService(), [this] { accept(); });
    }
    // Closes the acceptor on the I/O thread; its aborted accept runs there
    // before anything posted afterwards.
    void close() {
        testutil::runOnIoThread(context_.getIoService(), [this] { acceptor_.close(); });
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        auto connection = std::make_shared<HttpsConnection>(context_.getIoService(), tls_, "", limits_);
        acceptor_.async_accept(connection->socket(), [this, connection](const boost::system::error_code& ec) {
            if (ec) return;  // closed
            std::make_shared<RpcConnector>(connection, context_)->start();
            accept();
        });
    }

    AppContextTsGateway& context_;
    const HttpsConnectionLimits limits_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace kwq::testing
