// Grants: the owner of a node is told which handle of a calling process
// names it (HUB_GRANT on a call), so that a call on a lane can name its target
// by the caller's own handle. A grant is offered with one two-way call at a
// time, confirmed once that call is answered (only then do callers hear that
// the handle is granted, HUB_GRANTED), revoked when the handle goes, and
// forgotten with the process that held it. Each handle's grant record
// (Proc::Handle::grant) is written here alone.
#pragma once

#include <cstdint>
#include <functional>

#include "HubState.h"

namespace hostbinder::hub {

class Grants {
public:
    // Queues pool work on a process (HubCore::queueWork).
    using Queue = std::function<void(Proc& owner, Work&& work)>;
    explicit Grants(Queue queue) : mQueue(std::move(queue)) {}

    // A two-way call `msgId` on `handle` to `to`: true when it carries the
    // grant (a process with a pool, a grant not confirmed nor in flight).
    bool offer(Proc::Handle& handle, const Proc& to, uint64_t msgId);
    // The call `txnId` ended, answered by its server or not. Unanswered, the
    // grant may never have been taken: the next call offers it again.
    void settle(Proc::Handle& handle, uint64_t txnId, bool answered);
    // Callers may hear that the handle is granted.
    static bool confirmed(const Proc::Handle& handle) { return handle.grant.confirmed; }
    // `proc` releases `count` receipts of `handle`: when that is the handle's
    // end, its owner forgets the grant, before any release of the node that
    // follows, so a lane can never name it again.
    void released(Proc& proc, int32_t handle, const Proc::Handle& record, uint32_t count);
    // `proc` is gone: every process told of one of its handles forgets them
    // all at once.
    void forget(Proc& proc);

private:
    Queue mQueue;
};

}  // namespace hostbinder::hub
