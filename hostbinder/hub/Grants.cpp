/*
 * Follows each handle's grant from offer to confirmation by the id of the one call carrying it,
 * and queues notices to node owners when a handle or its process goes.
 */
#include "Grants.h"

#include <set>

#include "Frames.h"

namespace hostbinder::hub {

bool Grants::offer(Proc::Handle& handle, const Proc& to, uint64_t msgId) {
    if (to.loopers == 0 || handle.grant.confirmed || handle.grant.offeredBy != 0) return false;
    // settle leaves this set, so the owner is still told of the handle's end after an unanswered
    // offer.
    handle.grant.given = true;
    handle.grant.offeredBy = msgId;
    return true;
}

void Grants::settle(Proc::Handle& handle, uint64_t txnId, bool answered) {
    if (handle.grant.offeredBy != txnId) return;
    handle.grant.offeredBy = 0;
    if (answered) handle.grant.confirmed = true;
}

void Grants::released(Proc& proc, int32_t handle, const Proc::Handle& record, uint32_t count) {
    // With 3 receipts held, releasing 2 keeps the handle and returns here; releasing 3 goes on to
    // revoke.
    if (!record.grant.given || record.receipts > count || record.node->owner == nullptr) return;
    RevokeGrant revoke{};
    revoke.peerProc = proc.id;
    revoke.handle = handle;
    mQueue(*record.node->owner, Work::of<RevokeGrantFrame>(revoke));
}

void Grants::forget(Proc& proc) {
    std::set<Proc*> told;
    for (auto& [h, handle] : proc.handles) {
        Proc* owner = handle.node->owner;
        if (handle.grant.given && owner != nullptr && owner != &proc && !owner->dead) {
            told.insert(owner);
        }
    }
    for (Proc* owner : told) {
        ForgetPeer forget{};
        forget.peerProc = proc.id;
        mQueue(*owner, Work::of<ForgetPeerFrame>(forget));
    }
}

}  // namespace hostbinder::hub
