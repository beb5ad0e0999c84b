// The places of the accepted connections that have not authenticated yet
// (from the accept through the TLS handshake and the NTLM or Negotiate
// exchange), shared out by source address.
//
// Once every place is taken, a newcomer takes the place of one connection,
// never its own. Which one, by what it holds and how far it got:
//
// 1. A group of source addresses (sourceGroupOf) that holds more than
//    kCrowd places, more than a client (two channels logging on at once)
//    and a few users behind one address need, is a crowd: the connection
//    comes from the crowd that holds the most (from any of them when
//    several hold as many). Below that, how many a group holds does not
//    count. So peers at one address, or at a few, give way among
//    themselves, whatever they do.
// 2. Then a connection that is closing anyway, or one whose peer has sent
//    nothing at all (no byte read, none waiting unread in the socket), the
//    oldest first; but while no more than kSilentSpared such have come
//    after it, it counts from its accept by rule 3. A client's first bytes
//    follow its TCP handshake at once, or a moment later (a slow client, a
//    proxy between): the few youngest silent ones may be clients, many
//    are a flood that sends nothing, at any rate.
// 3. Then the connection whose last completed step lies furthest back:
//    its accept, its TLS handshake, its first request, each NTLM or
//    Negotiate message (HttpsConnection::lastStep); bytes that complete
//    nothing are no step. A logon steps at least once a round trip, so a
//    client keeps its places while the newcomers of rule 3 that come
//    within its slowest round trip fill fewer places than there are: a
//    peer holds a place only as long as it keeps taking steps, and one
//    without credentials has a bounded number of them.
//
// One pass over the places (and over the groups, which are no more) for
// each newcomer, which stops at the first connection closing or at the
// kSilentSpared-th silent one behind the oldest. The kernel is asked about
// a connection only while its peer is not known to have sent anything: at
// most kSilentSpared + 1 questions about silent peers a pass, and one more
// about each peer the last one for it.
//
// What this leaves: peers that each do everything a client does (TLS
// handshake, a request, NTLM messages, each within the round trip), from
// more addresses than kCrowd allows per address, compete with clients on
// equal terms.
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
    using Clock = std::chrono::steady_clock;

    // Places a group may hold before it counts as a crowd.
    static constexpr std::size_t kCrowd = 8;
    // Of the connections whose peer sent nothing, the youngest this many
    // count from their accept instead of giving way first.
    static constexpr std::size_t kSilentSpared = 8;

    // Why a connection gave way.
    enum class Reason {
        Closing,   // it was closing already
        Silent,    // its peer sent nothing
        Stalled,   // its last step lay furthest back
    };

    // The connection that gave way to a newcomer, with the group it was
    // taken from and the places that group held, itself included.
    struct GivenWay {
        Connector connector;
        std::string group;
        std::size_t groupHeld = 0;
        bool crowd = false;  // the group counted as a crowd
        Reason reason = Reason::Stalled;
        Clock::duration sinceStep{};  // when chosen by rule 3: since its last step (or accept)
    };

    explicit StrangerPlaces(std::size_t places) : places_(places) {}

    void setPlaces(std::size_t places) { places_ = places; }
    std::size_t places() const { return places_; }
    std::size_t size() const { return order_.size(); }

    // Gives `connector` a place, accepted at `now`; when none was free, one
    // connection gives way (taken out here, to be closed by the caller).
    std::optional<GivenWay> add(Connector connector, Clock::time_point now = Clock::now());
    // Takes every place of `connector` out (it authenticated, or it is
    // gone); false when it held none.
    bool remove(const Connector& connector);
    // The `count` connections that give way first, taken out in that order.
    std::vector<Connector> takeForRoom(std::size_t count, Clock::time_point now = Clock::now());
    // Every connection, taken out.
    std::vector<Connector> takeAll();

private:
    using Groups = std::unordered_map<std::string, std::size_t>;  // places by source group
    struct Entry {
        Connector connector;
        Clock::time_point arrived;
        Groups::value_type* group;  // its count in held_ (nodes stay where they are)
    };
    using Place = std::list<Entry>::iterator;

    // The place that gives way at `now`, never `spared` unless nothing else can.
    GivenWay chooseToGiveWay(Clock::time_point now, Place spared, Place& chosen);
    Connector erase(Place place);

    std::size_t places_;
    std::list<Entry> order_;  // in the order of arrival, the oldest first
    Groups held_;
};

}  // namespace kwq
