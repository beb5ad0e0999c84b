// What a tunnel needs of the gateway around it: the consent settings it
// announces, and the session books in which an admitted tunnel is entered.
// The application context implements it and hands it to every virtual
// connection it creates.
#pragma once

#include <cstdint>
#include <string>

namespace kwq {

struct ConsentSettings {
    bool enabled = false;
    bool forced = false;
    std::wstring message;
};

class TunnelServices {
public:
    virtual ConsentSettings getConsentSettings() = 0;
    // The session books: the active tunnels, and the tunnels of each user
    // and of each resource (name and port).
    virtual void removeActiveTunnel(std::uint32_t tunnelId) = 0;
    virtual void removeUserSession(const std::wstring& userName, std::uint32_t tunnelId) = 0;
    virtual void removeResourceSession(const std::wstring& name, std::uint32_t port, std::uint32_t tunnelId) = 0;

protected:
    ~TunnelServices() = default;
};

}  // namespace kwq
