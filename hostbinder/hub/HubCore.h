// The hub's logic, without I/O: bytes come in through onData(), frames go out
// through the Sink, so the event loop, the tests (tests/support/ScriptedHub)
// and the fuzz targets drive the same code. Its parts:
//   HubCore.cpp         connections, greetings, each frame to its handler,
//                       and the endings of threads and processes
//   NodeTable           nodes, handles, references, and the translation of
//                       a parcel's objects
//   Routing.cpp         transactions, replies and failures: the callback
//                       rule, and failures held while a caller is in a callback
//   Lanes               lane records, by id, calling thread and process
//   Grants              grants: offer, settle, revoke and forget
//   Pool.cpp            each process's work queue, its pool threads, spawn
//                       requests
//   ServiceManager      the names published on handle 0
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Grants.h"
#include "HubState.h"
#include "Lanes.h"
#include "NodeTable.h"
#include "Protocol.h"
#include "ServiceManager.h"
#include "Trace.h"

namespace hostbinder {

class HubCore {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void send(ConnId conn, std::vector<uint8_t>&& frame) = 0;
        // The hub is done with this connection; the loop closes it.
        virtual void close(ConnId conn) = 0;
        // Lanes. A sink that makes none keeps every call on the hub.
        virtual bool makeChannel(int* a, int* b) {
            (void)a;
            (void)b;
            return false;
        }
        // Sends `frame` with descriptor `fd`, which the sink then owns.
        virtual void sendWithDescriptor(ConnId conn, std::vector<uint8_t>&& frame, int fd) {
            closeDescriptor(fd);
            send(conn, std::move(frame));
        }
        virtual void closeDescriptor(int fd) { (void)fd; }
        // Bytes waiting to go out on `conn` that its peer has not taken.
        virtual size_t pending(ConnId conn) const {
            (void)conn;
            return 0;
        }
    };

    HubCore(Sink& sink, uid_t ownUid, bool verbose);
    ~HubCore();
    HubCore(const HubCore&) = delete;
    HubCore& operator=(const HubCore&) = delete;

    // False when the peer may not connect (a uid that is neither ours nor 0).
    bool onAccept(ConnId conn, pid_t pid, uid_t uid);
    void onData(ConnId conn, const uint8_t* bytes, size_t len);
    // The connection ended (end of stream or error).
    void onClosed(ConnId conn);
    // The peer stopped reading and its queue is full: its process goes.
    void onOverflow(ConnId conn);

    // True once the connection said hello (as a process or a thread).
    bool greeted(ConnId conn) const;

private:
    using Node = hub::Node;
    using Proc = hub::Proc;
    using Thread = hub::Thread;
    using Txn = hub::Txn;
    using Work = hub::Work;
    using Lane = hub::Lane;

    struct Conn {
        ConnId id;
        pid_t pid;
        uid_t uid;
        Proc* proc = nullptr;      // set once it said hello
        Thread* thread = nullptr;  // for a thread connection
        FrameReader reader;
    };

    // HubCore.cpp: connections and frames.
    void handleFrame(Conn& conn, const FrameView& frame);
    void handleOversized(Conn& conn, const FrameView& head);
    void helloProcess(Conn& conn, const FrameView& frame);
    void helloThread(Conn& conn, const FrameView& frame);
    void closeConn(ConnId id);
    Thread* threadOf(Proc& proc, uint32_t no);

    // Routing.cpp.
    void transaction(Proc& proc, const FrameView& frame);
    void reply(Proc& proc, const FrameView& frame);
    // The status a reply from `proc` carries, its payload checked: an error
    // when its sizes or objects are wrong. `*withData` when it carries data.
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
    void eraseTxn(uint64_t id);
    // Answers handle 0 for the call `txnId` of `thread` (0: one-way).
    void answerHandleZero(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                          const std::vector<Node*>& nodes, uint64_t txnId);
    // Sends the reply to call `txnId` to its caller: `frame` when given (its
    // objects already translated), else only `status`.
    void replyTo(Thread* thread, uint64_t txnId, int32_t status,
                 std::vector<uint8_t>&& frame = {}, int fd = -1);
    // A reply that is only a failure status, to a thread that waits for one.
    void sendStatus(Thread& thread, int32_t status);
    void failTxn(Txn& txn, int32_t status);
    // After a thread's newest frame ended: failures held back for it, then
    // pool work when it is idle.
    void afterPop(Thread& thread);
    Txn* findTxn(uint64_t id);

    // Pool.cpp.
    void queueWork(Proc& proc, Work&& work);
    void dispatch(Proc& proc);
    void sendWork(Proc& proc, Thread& thread, Work& work);
    Thread* idleLooper(Proc& proc);
    bool wantSpawn(Proc& proc, Thread& thread);
    void workDone(Proc& proc, const FrameView& frame);

    // Handles and deaths (HubCore.cpp).
    void releaseHandle(Proc& proc, const FrameView& frame);
    void linkDeath(Proc& proc, const FrameView& frame, bool link);
    void nodeDied(Node& node);
    void threadGone(Thread& thread);
    void procGone(Proc& proc);

    void send(ConnId conn, std::vector<uint8_t>&& frame, int fd = -1);
    void closeDescriptor(int fd);
    const char* describe(uint32_t code) const;

    Sink& mSink;
    uid_t mOwnUid;
    hub::Trace mTrace;
    bool mShuttingDown = false;
    uint64_t mNextProcId = 1;
    uint64_t mNextMsgId = 1;
    std::map<ConnId, std::unique_ptr<Conn>> mConns;
    // Closed while one of their frames may be in hand; freed by onData.
    std::vector<std::unique_ptr<Conn>> mClosedConns;
    std::map<uint64_t, std::unique_ptr<Proc>> mProcs;
    std::unordered_map<uint64_t, std::unique_ptr<Txn>> mTxns;
    hub::Lanes mLanes;
    hub::NodeTable mNodes;
    hub::Grants mGrants;
    hub::ServiceManager mServiceManager;
};

}  // namespace hostbinder
