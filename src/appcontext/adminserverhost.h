// The administration server as the context sees it. The context starts and
// stops it with the service; what it serves lives above the context, which
// installs an implementation before the service starts.
#pragma once

namespace kwq {

class AdminServerHost {
public:
    virtual ~AdminServerHost() = default;
    // Starts the admin server thread and returns once the server is
    // listening or has failed to (a failure is logged; the gateway goes on
    // without the admin port).
    virtual void start() = 0;
    // The service stop has begun: from now on the administration interface
    // refuses to start or stop the HTTPS server or its accepting.
    virtual void beginServiceStop() = 0;
    // Stops the server, ends its client connections and joins its thread.
    // Does nothing when it never started.
    virtual void stop() = 0;
};

}  // namespace kwq
