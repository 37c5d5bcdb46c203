// The hub's lanes: every lane record (HubState.h), indexed by id, by the
// thread that calls on it and by each process at its ends, so an offer, a
// thread's end and a process's end look only at their own lanes. The hub
// makes a lane with a call (offered), gives the caller its end with the reply
// (open), and forgets it when either thread or process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "HubState.h"

namespace hostbinder::hub {

class Lanes {
public:
    // Lanes one process serves, from all its callers together: each is a
    // thread there, idle between calls, so many processes that each hold
    // their share (the process's own bound per peer) cannot make a service
    // start threads without end.
    static constexpr size_t kMaxServed = 128;
    // The last of them go only to a process that holds fewer than
    // kReserveShare lanes into that service, so a newcomer still gets one.
    static constexpr size_t kReserve = 32;
    static constexpr size_t kReserveShare = 1;

    // Whether `sender` of `from` may be offered a lane to `to` with a call: a
    // lane's own thread goes direct only back on its lane; the pool-less get
    // none; nor does a thread that has one to `to`, an offer pending to it,
    // or its fill of lanes; nor a caller when `to` serves its bound (or all
    // but the reserve, and `from` holds its share of that).
    bool mayOffer(const Proc& from, const Thread& sender, const Proc& to) const;
    // Records a lane offered from `sender` to `to`; its id.
    uint32_t add(Proc& from, Thread& sender, Proc& to);
    Lane* find(uint32_t id);
    // `thread` of `proc` greets as the reader of lane `id`'s serving end:
    // false when the hub gave that end to another process, or it is read.
    bool claimServing(uint32_t id, const Proc& proc, Thread& thread);
    // The caller was given its end: its calls to the server may take it.
    void open(uint32_t id);
    // The thread at the other end of open lane `id` from `sender`, if any.
    Thread* otherEnd(const Thread& sender, uint32_t id);
    void drop(uint32_t id);
    // Its calling ends go with a thread; the serving end it read waits for
    // the lane's end.
    void threadGone(Thread& thread);
    void procGone(Proc& proc);
    size_t size() const { return mById.size(); }
    // How many of its lanes `proc` calls on and serves, for the hub's listing.
    std::pair<int32_t, int32_t> countsOf(const Proc& proc) const;

private:
    void unindex(const Lane& lane);

    std::unordered_map<uint32_t, Lane> mById;
    std::unordered_map<const Thread*, std::unordered_set<uint32_t>> mByCaller;
    std::unordered_map<const Proc*, std::unordered_set<uint32_t>> mByProc;
    // Lanes each process serves, and those between a caller and a server.
    std::unordered_map<const Proc*, size_t> mServed;
    std::map<std::pair<const Proc*, const Proc*>, size_t> mBetween;
    uint32_t mNext = 1;
};

}  // namespace hostbinder::hub
