#include "appcontext/strangerplaces.h"

#include <algorithm>

#include "rpc/rpcconnector.h"

namespace kwq {

std::optional<StrangerPlaces::GivenWay> StrangerPlaces::add(Connector connector) {
    ++held_[connector->sourceGroup];
    order_.push_back(Entry{std::move(connector), std::chrono::steady_clock::now()});
    if (order_.size() <= places_) return std::nullopt;
    const Place chosen = chooseToGiveWay();
    GivenWay given;
    given.group = chosen->connector->sourceGroup;
    given.groupHeld = held_[given.group];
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

std::vector<StrangerPlaces::Connector> StrangerPlaces::takeForRoom(std::size_t count) {
    std::vector<Connector> taken;
    while (taken.size() < count && !order_.empty()) taken.push_back(erase(chooseToGiveWay()));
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

// Of the groups that hold the most, the connection heard from longest ago
// (the older on a tie). A few hundred places: one pass.
StrangerPlaces::Place StrangerPlaces::chooseToGiveWay() {
    std::size_t most = 0;
    for (const auto& group : held_) most = std::max(most, group.second);
    Place chosen = order_.end();
    std::chrono::steady_clock::time_point chosenHeard;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (held_.find(it->connector->sourceGroup)->second != most) continue;
        auto heard = it->arrived;
        if (it->connector->connection) heard = std::max(heard, it->connector->connection->lastHeard());
        if (chosen != order_.end() && heard >= chosenHeard) continue;
        chosen = it;
        chosenHeard = heard;
    }
    return chosen;
}

StrangerPlaces::Connector StrangerPlaces::erase(Place place) {
    auto group = held_.find(place->connector->sourceGroup);
    if (--group->second == 0) held_.erase(group);
    Connector connector = std::move(place->connector);
    order_.erase(place);
    return connector;
}

}  // namespace kwq
