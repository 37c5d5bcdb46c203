#include "Lanes.h"

#include <vector>

namespace hostbinder::hub {

bool Lanes::mayOffer(const Proc& from, const Thread& sender, const Proc& to) const {
    if (sender.lane != 0 || to.loopers == 0 || &from == &to) return false;
    if (sender.lanesTo.count(to.id) || sender.lanesTo.size() >= kMaxLanesPerThread) return false;
    auto served = mServed.find(&to);
    const size_t serving = served == mServed.end() ? 0 : served->second;
    if (serving >= kMaxServed) return false;
    if (serving >= kMaxServed - kReserve) {
        auto between = mBetween.find({&from, &to});
        if (between != mBetween.end() && between->second >= kReserveShare) return false;
    }
    auto it = mByCaller.find(&sender);
    if (it == mByCaller.end()) return true;
    for (uint32_t id : it->second) {
        // One offer at a time per pair: a second would be refused anyway.
        if (mById.at(id).server == &to) return false;
    }
    return true;
}

uint32_t Lanes::add(Proc& from, Thread& sender, Proc& to) {
    uint32_t id = mNext++;
    if (mNext == 0) mNext = 1;
    mById[id] = Lane{id, &from, &sender, &to};
    mByCaller[&sender].insert(id);
    mByProc[&from].insert(id);
    mByProc[&to].insert(id);
    ++mServed[&to];
    ++mBetween[{&from, &to}];
    return id;
}

Lane* Lanes::find(uint32_t id) {
    auto it = mById.find(id);
    return it == mById.end() ? nullptr : &it->second;
}

bool Lanes::claimServing(uint32_t id, const Proc& proc, Thread& thread) {
    Lane* lane = find(id);
    if (lane == nullptr || lane->server != &proc || lane->serverThread != nullptr) return false;
    lane->serverThread = &thread;
    thread.lane = id;
    return true;
}

void Lanes::open(uint32_t id) {
    Lane* lane = find(id);
    if (lane == nullptr) return;
    lane->open = true;
    lane->callerThread->lanesTo[lane->server->id] = id;
}

Thread* Lanes::otherEnd(const Thread& sender, uint32_t id) {
    Lane* lane = find(id);
    if (lane == nullptr || !lane->open) return nullptr;
    if (lane->serverThread == &sender) return lane->callerThread;
    if (lane->callerThread == &sender) return lane->serverThread;
    return nullptr;
}

void Lanes::unindex(const Lane& lane) {
    if (auto it = mServed.find(lane.server); it != mServed.end() && --it->second == 0) {
        mServed.erase(it);
    }
    if (auto it = mBetween.find({lane.caller, lane.server}); it != mBetween.end() && --it->second == 0) {
        mBetween.erase(it);
    }
    for (const Proc* end : {lane.caller, lane.server}) {
        auto it = mByProc.find(end);
        if (it == mByProc.end()) continue;
        it->second.erase(lane.id);
        if (it->second.empty()) mByProc.erase(it);
    }
    auto it = mByCaller.find(lane.callerThread);
    if (it != mByCaller.end()) {
        it->second.erase(lane.id);
        if (it->second.empty()) mByCaller.erase(it);
    }
}

void Lanes::drop(uint32_t id) {
    auto it = mById.find(id);
    if (it == mById.end()) return;
    Lane& lane = it->second;
    if (lane.callerThread != nullptr) {
        auto lit = lane.callerThread->lanesTo.find(lane.server->id);
        // Erased only when it names this lane, so dropping an offer that never opened leaves
        // another lane's entry alone.
        if (lit != lane.callerThread->lanesTo.end() && lit->second == id) {
            lane.callerThread->lanesTo.erase(lit);
        }
    }
    if (lane.serverThread != nullptr && lane.serverThread->lane == id) lane.serverThread->lane = 0;
    unindex(lane);
    mById.erase(it);
}

void Lanes::threadGone(Thread& thread) {
    if (thread.lane != 0) {
        Lane* served = find(thread.lane);
        // The record stays without a reader, so another thread of the serving process can claim
        // it.
        if (served != nullptr && served->serverThread == &thread) served->serverThread = nullptr;
    }
    auto it = mByCaller.find(&thread);
    if (it == mByCaller.end()) return;
    // drop() erases from this very set, and removes the set once it is empty, so the loop runs
    // over a copy.
    std::vector<uint32_t> calling(it->second.begin(), it->second.end());
    for (uint32_t id : calling) drop(id);
}

void Lanes::procGone(Proc& proc) {
    auto it = mByProc.find(&proc);
    if (it == mByProc.end()) return;
    std::vector<uint32_t> ends(it->second.begin(), it->second.end());
    for (uint32_t id : ends) drop(id);
}

std::pair<int32_t, int32_t> Lanes::countsOf(const Proc& proc) const {
    std::pair<int32_t, int32_t> counts{0, 0};
    auto it = mByProc.find(&proc);
    if (it == mByProc.end()) return counts;
    for (uint32_t id : it->second) {
        auto lane = mById.find(id);
        if (lane == mById.end()) continue;
        if (lane->second.caller == &proc) ++counts.first;
        if (lane->second.server == &proc) ++counts.second;
    }
    return counts;
}

}  // namespace hostbinder::hub
