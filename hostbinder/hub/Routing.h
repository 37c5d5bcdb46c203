// The hub's routing: every transaction record (Txn, HubState.h) and its
// lookup, the delivery of calls, replies and failures between processes, the
// callback rule (a call to a process up the caller's chain goes to the thread
// that waits there), and failures held while a caller is in a callback of
// its own. It owns the message ids. HubCore gives it the frames and hears
// from it through the Host: sending, descriptors, lanes and the pools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Grants.h"
#include "HubState.h"
#include "Lanes.h"
#include "NodeTable.h"
#include "Protocol.h"
#include "ServiceManager.h"
#include "Trace.h"

namespace hostbinder::hub {

class Routing {
public:
    // What routing needs of the hub around it.
    class Host {
    public:
        virtual void send(ConnId conn, std::vector<uint8_t>&& frame, int fd = -1) = 0;
        // The frame `head` then `body`, which is read only during the call.
        virtual void sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body,
                               size_t bodySize, int fd) = 0;
        virtual void closeDescriptor(int fd) = 0;
        // A lane's two ends; false when none can be made.
        virtual bool makeChannel(int* a, int* b) = 0;
        // Bytes waiting to go out on `conn` that its peer has not taken.
        virtual size_t pending(ConnId conn) const = 0;
        // The pool of a process (Pool.cpp).
        virtual void queueWork(Proc& proc, Work&& work) = 0;
        virtual void dispatch(Proc& proc) = 0;

    protected:
        ~Host() = default;
    };
    using Procs = std::map<uint64_t, std::unique_ptr<Proc>>;

    Routing(Host& host, const Procs& procs, Trace& trace, NodeTable& nodes, Lanes& lanes,
            Grants& grants, ServiceManager& serviceManager);

    // A MSG_TRANSACTION or MSG_REPLY from `proc`.
    void transaction(Proc& proc, const FrameView& frame);
    void reply(Proc& proc, const FrameView& frame);

    Txn* find(uint64_t id);
    // The call fails with `status`: its caller hears now, or when it is back
    // from a callback of its own.
    void fail(Txn& txn, int32_t status);
    // A reply that is only a failure status, to a thread that waits for one.
    void sendStatus(Thread& thread, int32_t status);
    // After a thread's newest frame ended: failures held back for it, then
    // pool work when it is idle.
    void afterPop(Thread& thread);
    // `thread` is going, its frames (`stack`, newest last) already taken from
    // it: the calls it served fail, the calls it made lose their caller.
    void threadGone(Thread& thread, const std::vector<Thread::Frame>& stack);

private:
    int32_t checkReply(const Proc& proc, const ReplyHeader& h, const FrameView& frame,
                       ParcelView* view, bool* withData);
    // The thread of `to` that waits somewhere up the chain of callers that
    // starts at `parent`, if any: it takes the call inside its own transact().
    // `*viaLane`: the lane it waits on, when the chain reached it through one.
    Thread* waiterUpTheChain(uint64_t parent, const Proc& to, uint32_t* viaLane);
    // The thread at the other end of lane `id` from `sender`, when it waits
    // there and can take what comes through the hub; else null.
    Thread* laneWaiter(const Thread& sender, uint32_t id);
    // The reply to a call that came on a lane, sent through the hub.
    void laneReply(Thread& sender, const ReplyHeader& h, const FrameView& frame);
    // Offers a lane from `sender` to `to` with a call, when one is due.
    uint32_t offerLane(Proc& from, Thread& sender, Proc& to, int* callerEnd, int* serverEnd);
    void withdrawOffer(Txn& txn);
    // The call that carried a grant ended, answered by its server or not.
    void settleGrant(Txn& txn, bool answered);
    void erase(uint64_t id);
    // Answers handle 0 for the call `txnId` of `thread` (0: one-way).
    void answerHandleZero(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                          const std::vector<Node*>& nodes, uint64_t txnId);
    // Sends the reply to call `txnId` to its caller: `frame` when given (its
    // objects already translated), else only `status`.
    void replyTo(Thread* thread, uint64_t txnId, int32_t status,
                 std::vector<uint8_t>&& frame = {}, int fd = -1, const uint8_t* body = nullptr,
                 size_t bodySize = 0);
    const char* describe(uint32_t code) const;

    Host& mHost;
    const Procs& mProcs;
    Trace& mTrace;
    NodeTable& mNodes;
    Lanes& mLanes;
    Grants& mGrants;
    ServiceManager& mServiceManager;
    uint64_t mNextMsgId = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Txn>> mTxns;
};

}  // namespace hostbinder::hub
