#include "appcontext/strangerplaces.h"

#include <algorithm>

#include "rpc/rpcconnector.h"

namespace kwq {

std::optional<StrangerPlaces::GivenWay> StrangerPlaces::add(Connector connector, Clock::time_point now) {
    auto* group = &*held_.try_emplace(connector->sourceGroup, 0).first;
    ++group->second;
    order_.push_back(Entry{std::move(connector), now, group});
    if (order_.size() <= places_) return std::nullopt;
    Place chosen;
    GivenWay given = chooseToGiveWay(now, std::prev(order_.end()), chosen);
    given.connector = erase(chosen);
    return given;
}

bool StrangerPlaces::remove(const Connector& connector) {
    bool held = false;
    for (auto it = order_.begin(); it != order_.end();) {
        const auto next = std::next(it);
        if (it->connector == connector) {
            erase(it);
            held = true;
        }
        it = next;
    }
    return held;
}

std::vector<StrangerPlaces::Connector> StrangerPlaces::takeForRoom(std::size_t count, Clock::time_point now) {
    std::vector<Connector> taken;
    while (taken.size() < count && !order_.empty()) {
        Place chosen;
        chooseToGiveWay(now, order_.end(), chosen);
        taken.push_back(erase(chosen));
    }
    return taken;
}

std::vector<StrangerPlaces::Connector> StrangerPlaces::takeAll() {
    std::vector<Connector> taken;
    taken.reserve(order_.size());
    for (auto& entry : order_) taken.push_back(std::move(entry.connector));
    order_.clear();
    held_.clear();
    return taken;
}

// One pass, oldest first: it ends at the first connection that is closing,
// or at the first whose peer sent nothing once kSilentSpared more such have
// come after it; otherwise the one whose last step (its accept, for one
// that sent nothing) lies furthest back, the older on a tie.
StrangerPlaces::GivenWay StrangerPlaces::chooseToGiveWay(Clock::time_point now, Place spared, Place& chosen) {
    std::size_t most = 0;
    for (const auto& group : held_) most = std::max(most, group.second);
    const bool crowd = most > kCrowd;
    GivenWay given;
    given.crowd = crowd;
    Place silent = order_.end();  // the oldest whose peer sent nothing
    std::size_t silentAfter = 0;  // those that came after it
    Place stalled = order_.end();
    Clock::time_point stalledStep;
    bool stalledSilent = false;
    chosen = order_.end();
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (it == spared || (crowd && it->group->second != most)) continue;
        HttpsConnection* connection = it->connector->connection.get();
        if (connection == nullptr || connection->isClosing()) {
            given.reason = Reason::Closing;
            chosen = it;
            break;
        }
        const bool sent = connection->peerHasSent();
        if (!sent) {
            if (silent == order_.end()) {
                silent = it;
            } else if (++silentAfter == kSilentSpared) {
                given.reason = Reason::Silent;
                chosen = silent;
                break;
            }
        }
        const auto step = sent ? std::max(it->arrived, connection->lastStep()) : it->arrived;
        if (stalled != order_.end() && step >= stalledStep) continue;
        stalled = it;
        stalledStep = step;
        stalledSilent = !sent;
    }
    if (chosen == order_.end()) {
        chosen = stalled != order_.end() ? stalled : spared;  // spared only when nothing else holds a place
        given.reason = stalledSilent ? Reason::Silent : Reason::Stalled;
        if (chosen == stalled && now > stalledStep) given.sinceStep = now - stalledStep;
    }
    given.group = chosen->group->first;
    given.groupHeld = chosen->group->second;
    return given;
}

StrangerPlaces::Connector StrangerPlaces::erase(Place place) {
    if (--place->group->second == 0) held_.erase(held_.find(place->group->first));
    Connector connector = std::move(place->connector);
    order_.erase(place);
    return connector;
}

}  // namespace kwq
