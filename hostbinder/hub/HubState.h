// What the hub knows of each process, thread, node and transaction in
// flight. The parts of the hub (HubCore, NodeTable, Routing, Pool,
// ServiceManager) share these records; each part keeps its own fields true.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Frames.h"
#include "Protocol.h"

namespace hostbinder {

using ConnId = uint64_t;

namespace hub {

struct Proc;

// Of a process's queue (kMaxQueuedBytes), what one-way calls waiting for its
// pool may take: a flood to a node whose handler is stuck leaves two-way
// calls room, as the driver keeps half of a receive area for them.
constexpr size_t kMaxQueuedOnewayBytes = kMaxQueuedBytes / 2;

// An object of one process that others hold handles to. Owned by the
// NodeTable; it outlives its owner (as a dead node) while anyone holds it.
struct Node {
    Proc* owner;  // null once its process is gone
    uint64_t id;  // the owner's own name for it
    uint32_t refs = 0;       // holders' handles, messages in flight, names
    uint32_t sendsSeen = 0;  // times the owner sent it since the node was made
    bool dead = false;
};

// A frame for a process's pool, waiting for a pool thread.
struct Work {
    // The rest of the frame, still where it came (the sender's frame in its
    // connection's reader): sent from there when it goes at once, else kept
    // in that reader's buffer (`keep`, taken from it) or copied into `frame`
    // by own() before the reader is fed again.
    struct Body {
        const uint8_t* data;
        size_t size;
        FrameReader::Held keep;
    };

    std::vector<uint8_t> frame;
    std::unique_ptr<Body> body;  // only for a large frame: small work stays small
    uint32_t hubFlagsAt = 0;     // offset of the hubFlags word in the frame
    int fd = -1;                 // a lane's serving end that goes with the frame
    uint64_t txnId = 0;          // a two-way transaction
    uint64_t msgId = 0;          // whose temporary references end with the work
    bool oneway = false;         // a one-way call to node `node` (its owner's id)
    uint64_t node = 0;

    size_t size() const { return frame.size() + (body ? body->size : 0); }
    void own() {
        if (!body || body->keep) return;
        frame.insert(frame.end(), body->data, body->data + body->size);
        body.reset();
    }

    // A work frame of kind `Frame` (Frames.h), whose fixed part has a
    // hubFlags word.
    template <typename Frame>
    static Work of(const typename Frame::FixedPart& fixed) {
        Work work;
        work.frame = Frame::encode(fixed);
        work.hubFlagsAt = sizeof(FrameHeader) + offsetof(typename Frame::FixedPart, hubFlags);
        return work;
    }
};

struct Thread {
    Proc* proc;
    uint32_t no;
    ConnId conn;
    bool looper;  // a pool thread
    // Newest last: transactions it serves and calls it waits on.
    struct Frame {
        bool serving;
        uint64_t txn;
    };
    std::vector<Frame> stack;
    bool busy = false;  // one-way or notice work
    uint64_t busyMsg = 0;
    // The work it runs is a one-way call to this node of its process's: when
    // the thread is done with it, the node's next one-way call may go.
    std::optional<uint64_t> onewayNode;
    uint32_t lane = 0;  // the lane whose serving end it reads, for a lane's thread
    // Its lanes as a caller: the process each goes to, and the lane.
    std::map<uint64_t, uint32_t> lanesTo;
    // Pool work (not a two-way call) it was handed before the hub heard
    // anything from it since its greeting. A process that gave up waiting for
    // a greeting's answer greets again on a new connection; the one it gave up
    // ends unread, and the work goes back to the pool instead of being lost.
    bool heard = false;
    std::optional<Work> unheardWork;
    void heardFrom() {
        heard = true;
        unheardWork.reset();
    }

    // It waits for the reply to its newest call.
    bool waiting() const { return !stack.empty() && !stack.back().serving; }
    bool waitingOn(uint64_t txn) const { return waiting() && stack.back().txn == txn; }
    // It serves a transaction and owes its reply.
    bool serving() const { return !stack.empty() && stack.back().serving; }
    // A pool thread with nothing to do.
    bool idle() const { return looper && stack.empty() && !busy; }
};

struct Txn {
    uint64_t id;
    Thread* fromThread;  // null once the caller is gone
    uint64_t parent;     // what the caller was serving when it called
    Thread* server = nullptr;
    bool deferred = false;  // an error reply waits until the caller is back
    int32_t deferredStatus = 0;
    // The caller served a call that came on a lane: the thread at that
    // lane's other end waits, and is up this call's chain.
    Thread* laneWaiter = nullptr;
    uint32_t laneWaiterLane = 0;
    // The handle called and its process: the reply says when it is granted.
    uint64_t fromProc = 0;
    int32_t handle = 0;
    uint64_t toProc = 0;
    // A lane offered with the call: the caller's end waits for the reply.
    uint32_t offeredLane = 0;
    int callerEnd = -1;
    // The call carried a grant not yet settled.
    bool offersGrant = false;
};

// A lane between a thread of one process and another process. The hub made
// it and gave its ends away; it keeps who holds them, to check claims.
struct Lane {
    uint32_t id;
    Proc* caller;
    Thread* callerThread;
    Proc* server;
    Thread* serverThread = nullptr;  // once the thread reading its serving end greeted
    bool open = false;               // the caller was given its end
};

struct Proc {
    uint64_t id;
    pid_t pid;
    uid_t uid;
    std::string name;  // its command name, for traces: read at its greeting, under -v only
    ConnId conn;
    std::map<uint32_t, std::unique_ptr<Thread>> threads;
    bool dead = false;

    // Kept by the NodeTable: what the process holds and owns.
    struct Handle {
        Node* node = nullptr;
        uint32_t receipts = 0;  // times it was handed this handle, less its releases
        bool linked = false;    // it wants the node's death notice
        // Kept by Grants: what the node's owner was told of this handle.
        struct Grant {
            bool given = false;  // the owner may know this handle: it hears when it goes
            // The owner was told, and answered the call that told it: only
            // then may callers hear that lanes may name the handle. A reply
            // to another call could overtake the one that carries the grant.
            bool confirmed = false;
            uint64_t offeredBy = 0;  // the call in flight that carries the grant, if any
        } grant;
    };
    std::map<int32_t, Handle> handles;
    std::unordered_map<Node*, int32_t> handleOf;
    int32_t nextHandle = 1;
    std::unordered_map<uint64_t, Node*> nodes;  // its own, by its id
    // Nodes a message to it holds until it acknowledges (or finishes) it.
    std::unordered_map<uint64_t, std::vector<Node*>> pendingAcks;

    // Kept by the pool. todoBytes counts the one-way calls held too, and
    // onewayBytes those alone (held or in `todo`).
    std::deque<Work> todo;
    size_t todoBytes = 0;
    size_t onewayBytes = 0;
    // A node's one-way calls run one at a time, in the order they came: a
    // node with one out (in `todo` or on a thread) has an entry here, holding
    // those that came after it, oldest first.
    std::unordered_map<uint64_t, std::deque<Work>> onewayHeld;
    uint32_t maxThreads = 15;
    uint32_t loopers = 0;
    uint32_t requested = 0;  // spawn requests not yet answered by a new thread
};

}  // namespace hub
}  // namespace hostbinder
