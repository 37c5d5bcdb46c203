// The hub's logic, without I/O: bytes come in through onData(), frames go out
// through the Sink, so the event loop, the tests (tests/support/ScriptedHub)
// and the fuzz targets drive the same code. Its parts:
//   HubCore.cpp         connections, greetings, each frame to its handler,
//                       and the endings of threads and processes
//   NodeTable           nodes, handles, references, and the translation of
//                       a parcel's objects
//   Routing             the transactions: calls, replies and failures, the
//                       callback rule, and failures held while a caller is
//                       in a callback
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
#include "Routing.h"
#include "ServiceManager.h"
#include "Trace.h"

namespace hostbinder {

class HubCore final : private hub::Routing::Host {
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
        // Sends `head` then `body` as one frame; `body` is read only during
        // the call, unless it lies in `keep`, which the sink may then hold
        // until it is sent. This one copies them together.
        virtual void sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body,
                               size_t bodySize, int fd, FrameReader::Held&& keep) {
            (void)keep;
            head.insert(head.end(), body, body + bodySize);
            if (fd >= 0) {
                sendWithDescriptor(conn, std::move(head), fd);
            } else {
                send(conn, std::move(head));
            }
        }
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
    // Or read straight into the connection's reader: room for the next read
    // (null when the connection is gone), then the count read into it.
    uint8_t* readRoom(ConnId conn, size_t* len);
    void onRead(ConnId conn, size_t len);
    // The connection ended (end of stream or error).
    void onClosed(ConnId conn);
    // The peer stopped reading and its queue is full: its process goes.
    void onOverflow(ConnId conn);

    // True once the connection said hello (as a process or a thread).
    bool greeted(ConnId conn) const;

    // Which names another process may take over from a live holder.
    void setNamePolicy(hub::NamePolicy policy) { mServiceManager.setPolicy(std::move(policy)); }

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
        bool closed = false;       // by closeConn: no frame of it is handled more
        FrameReader reader;
    };

    // HubCore.cpp: connections and frames.
    // Handles every whole frame the connection's reader holds.
    void handleFrames(ConnId id, Conn* first);
    void handleFrame(Conn& conn, const FrameView& frame);
    void handleOversized(Conn& conn, const FrameView& head);
    void helloProcess(Conn& conn, const FrameView& frame);
    void helloThread(Conn& conn, const FrameView& frame);
    void closeConn(ConnId id);
    Thread* threadOf(Proc& proc, uint32_t no);

    // Pool.cpp.
    void queueWork(Proc& proc, Work&& work) override;
    void dispatch(Proc& proc) override;
    void sendWork(Proc& proc, Thread& thread, Work& work);
    Thread* idleLooper(Proc& proc);
    bool wantSpawn(Proc& proc, Thread& thread);
    void workDone(Proc& proc, const FrameView& frame);
    // The one-way call out for `node` is done: its next held one, if any, is
    // queued (true; the caller dispatches).
    bool onewayDone(Proc& proc, uint64_t node);

    // Handles and deaths (HubCore.cpp).
    void releaseHandle(Proc& proc, const FrameView& frame);
    void linkDeath(Proc& proc, const FrameView& frame, bool link);
    void nodeDied(Node& node);
    void threadGone(Thread& thread);
    void procGone(Proc& proc);

    void send(ConnId conn, std::vector<uint8_t>&& frame, int fd = -1) override;
    void sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body, size_t bodySize,
                   int fd) override;
    void sendParts(ConnId conn, std::vector<uint8_t>&& head, const uint8_t* body, size_t bodySize,
                   int fd, FrameReader::Held&& keep);
    // Takes the buffer of the reader whose frame is being handled, when
    // `body` lies in it and it is a large one.
    bool takeBody(const uint8_t* body, size_t bodySize, FrameReader::Held* out);
    void closeDescriptor(int fd) override;
    bool makeChannel(int* a, int* b) override { return mSink.makeChannel(a, b); }
    size_t pending(ConnId conn) const override { return mSink.pending(conn); }

    Sink& mSink;
    uid_t mOwnUid;
    hub::Trace mTrace;
    bool mShuttingDown = false;
    uint64_t mNextProcId = 1;
    // Looked up on every read: hashed (procGone sorts what it walks).
    std::unordered_map<ConnId, std::unique_ptr<Conn>> mConns;
    // Closed while one of their frames may be in hand; freed by onData.
    std::vector<std::unique_ptr<Conn>> mClosedConns;
    // The reader of the frame being handled.
    FrameReader* mHandling = nullptr;
    // The connection readRoom gave room of, until onRead.
    Conn* mReading = nullptr;
    std::map<uint64_t, std::unique_ptr<Proc>> mProcs;
    hub::Lanes mLanes;
    hub::NodeTable mNodes;
    hub::Grants mGrants;
    hub::ServiceManager mServiceManager;
    hub::Routing mRouting;
};

}  // namespace hostbinder
