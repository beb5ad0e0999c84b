// The places of the accepted connections that have not authenticated yet
// (from the accept through the TLS handshake and the NTLM or Negotiate
// exchange), shared out by source address.
//
// Once every place is taken, the place a newcomer needs is taken from the
// group of source addresses (sourceGroupOf) that holds the most places,
// and within that group from the connection whose peer was heard from
// longest ago (its accept, or HttpsConnection::lastHeard when later); among
// groups that hold equally many, the same. So peers without credentials at
// one address, or at a few, at whatever rate, give way among themselves and
// keep no client at another address out. A client that shares its address
// with them gives way once its peer is the one heard from longest ago in
// that group: a connection waiting for a round trip of its logon outlasts
// silent ones, not peers that keep sending.
//
// Not locked: the registry calls it under connectionsMutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kwq {

class RpcConnector;

class StrangerPlaces {
public:
    using Connector = std::shared_ptr<RpcConnector>;

    // The connection that gave way to a newcomer, with the group it was
    // taken from and the places that group held, itself included.
    struct GivenWay {
        Connector connector;
        std::string group;
        std::size_t groupHeld = 0;
    };

    explicit StrangerPlaces(std::size_t places) : places_(places) {}

    void setPlaces(std::size_t places) { places_ = places; }
    std::size_t places() const { return places_; }
    std::size_t size() const { return order_.size(); }

    // Gives `connector` a place; when none was free, one connection gives
    // way (taken out here, to be closed by the caller).
    std::optional<GivenWay> add(Connector connector);
    // Takes every place of `connector` out (it authenticated, or it is
    // gone); false when it held none.
    bool remove(const Connector& connector);
    // The `count` connections that give way first, taken out in that order.
    std::vector<Connector> takeForRoom(std::size_t count);
    // Every connection, taken out.
    std::vector<Connector> takeAll();

private:
    struct Entry {
        Connector connector;
        std::chrono::steady_clock::time_point arrived;
    };
    using Place = std::list<Entry>::iterator;

    Place chooseToGiveWay();
    Connector erase(Place place);

    std::size_t places_;
    std::list<Entry> order_;  // in the order of arrival, the oldest first
    std::unordered_map<std::string, std::size_t> held_;  // places by source group
};

}  // namespace kwq
