// The hub's routing logic: processes, threads, nodes, handles, the thread
// rule for incoming transactions, reference counts, death and the service
// manager. It does no I/O: bytes come in through onData(), frames go out
// through the Sink, so the event loop, the tests and the fuzz targets drive
// the same code.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Protocol.h"

namespace hostbinder {

using ConnId = uint64_t;

class HubCore {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void send(ConnId conn, std::vector<uint8_t>&& frame) = 0;
        // The hub is done with this connection; the loop closes it.
        virtual void close(ConnId conn) = 0;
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
    size_t processCount() const { return mProcs.size(); }

private:
    struct Node;
    struct Proc;
    struct Thread;
    struct Txn;
    struct Work;

    struct Conn {
        ConnId id;
        pid_t pid;
        uid_t uid;
        Proc* proc = nullptr;      // set once it said hello
        Thread* thread = nullptr;  // for a thread connection
        FrameReader reader;
    };

    void handleFrame(Conn& conn, const FrameView& frame);
    void releaseTemps(Proc& proc, uint64_t msgId);
    Txn* findTxn(uint64_t id);
    const char* describe(uint32_t code) const;
    void handleOversized(Conn& conn, const FrameView& head);
    void helloProcess(Conn& conn, const uint8_t* body, size_t size);
    void helloThread(Conn& conn, const uint8_t* body, size_t size);
    void transaction(Proc& proc, const uint8_t* body, size_t size);
    void reply(Proc& proc, const uint8_t* body, size_t size);
    void workDone(Proc& proc, const uint8_t* body, size_t size);
    void ack(Proc& proc, const uint8_t* body, size_t size);
    void releaseHandle(Proc& proc, const uint8_t* body, size_t size);
    void linkDeath(Proc& proc, const uint8_t* body, size_t size, bool link);

    // Validates the objects of a parcel sent by `from` without side effects.
    int32_t checkObjects(Proc& from, const ParcelView& view);
    // Resolves the (checked) objects of `from` to nodes, creating nodes for
    // its local objects, and takes a temporary reference on each.
    std::vector<Node*> resolveObjects(Proc& from, const ParcelView& view);
    // Rewrites the data for `to`: its own nodes as local ids, others as its
    // handles (one receipt each). The nodes stay held until `to` acks `msgId`.
    std::vector<uint8_t> rewriteFor(Proc& to, const ParcelView& view,
                                    const std::vector<Node*>& nodes, uint64_t msgId);
    void dropTemps(const std::vector<Node*>& nodes);

    void deliverTxn(Txn& txn, Thread& thread);
    void replyTo(Thread* thread, uint64_t txnId, int32_t status,
                 const std::vector<uint8_t>& data = {}, const std::vector<uint32_t>& offsets = {},
                 uint64_t msgId = 0);
    void failTxn(Txn& txn, int32_t status);
    void queueWork(Proc& proc, Work&& work);
    void dispatch(Proc& proc);
    void sendWork(Proc& proc, Thread& thread, Work& work);
    Thread* idleLooper(Proc& proc);
    bool wantSpawn(Proc& proc, Thread& thread);
    void popFrame(Thread& thread);
    void afterPop(Thread& thread);

    void serviceManager(Proc& proc, Thread& thread, uint32_t code, const ParcelView& view,
                        const std::vector<Node*>& nodes, bool oneway);

    int32_t handleFor(Proc& proc, Node& node);
    void nodeRef(Node& node);
    void nodeUnref(Node& node);
    void nodeDied(Node& node);

    void threadGone(Thread& thread);
    void procGone(Proc& proc);
    void closeConn(ConnId id);

    void send(ConnId conn, std::vector<uint8_t>&& frame);
    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    Sink& mSink;
    uid_t mOwnUid;
    bool mVerbose;
    bool mShuttingDown = false;
    uint64_t mNextProcId = 1;
    uint64_t mNextMsgId = 1;
    std::map<ConnId, std::unique_ptr<Conn>> mConns;
    std::vector<std::unique_ptr<Conn>> mClosedConns;
    std::map<uint64_t, std::unique_ptr<Proc>> mProcs;
    std::unordered_map<uint64_t, std::unique_ptr<Txn>> mTxns;
    std::map<std::u16string, Node*> mServices;
};

}  // namespace hostbinder
