// The hub's core driven without processes or sockets. A test plays each
// process with a ScriptedProcess, one call per thing the process would send
// ("thread 1 calls handle 1 with code 7", "thread 2 replies", "the process
// dies"), and reads what the hub sent each of its threads. The fuzz target
// of the hub's decoder drives the core through the same peer.
//
// Lanes get fake channels: descriptor numbers that name nothing (from 1000
// up), so a run leaks no descriptor however it ends; the hub records which
// went with which frame and which it closed, and what it still holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "HubCore.h"
#include "Protocol.h"

namespace hostbinder::scripted {

// One frame the hub sent a thread, its fields by name.
struct Delivered {
    uint32_t type = 0;
    uint64_t msgId = 0;
    uint64_t target = 0;  // MSG_DELIVER_TXN: the receiver's own node id
    uint32_t code = 0;
    uint32_t flags = 0;
    uint32_t hubFlags = 0;
    int32_t status = 0;   // MSG_DELIVER_REPLY
    int32_t handle = 0;   // MSG_DEATH_NOTICE, MSG_REVOKE_GRANT
    uint64_t nodeId = 0;  // MSG_NODE_RELEASE, with its count
    uint32_t count = 0;
    std::vector<FlatObject> objects;  // as the receiver sees them
    std::vector<uint8_t> data;        // the parcel data
    // MSG_DELIVER_TXN and MSG_DELIVER_REPLY: the lane it came through the
    // hub for, and the lane whose end came with it (HUB_LANE_END).
    uint32_t viaLane = 0;
    uint32_t newLane = 0;
    uint64_t senderProc = 0;   // MSG_DELIVER_TXN
    int32_t senderHandle = 0;  // with HUB_GRANT
    // MSG_DELIVER_REPLY (HUB_GRANTED, HUB_LANE_END); MSG_REVOKE_GRANT (with
    // `handle`) and MSG_FORGET_PEER: the peer process named.
    uint64_t peerProc = 0;
    int32_t peerPid = 0;  // MSG_DELIVER_REPLY with HUB_LANE_END
    uint32_t peerUid = 0;
    int fd = -1;  // the descriptor that came with the frame
};

// "DEAD_OBJECT (-32)" rather than "-32", for the hub's status numbers.
std::string statusName(int32_t status);

// A binder object as a process writes it: one of its own, or a handle.
FlatObject local(uint64_t nodeId);
FlatObject handle(int32_t h);

class ScriptedHub;

class ScriptedProcess {
public:
    pid_t pid() const { return mPid; }
    // The hub's number for the process, as senderProc and peerProc name it.
    uint64_t procId() const { return mProcId; }
    ConnId procConn() const { return mProcConn; }
    ConnId threadConn(uint32_t no) const { return mThreads.at(no); }
    // The threads that connected, greeted or not, by number.
    std::vector<uint32_t> threadNos() const;

    // Thread `no` connects and greets; `looper` for a pool thread, `lane`
    // for the thread that reads that lane's serving end. False when the hub
    // refused the greeting (it closed the connection).
    bool connectThread(uint32_t no, bool looper, uint32_t lane = 0);
    // The frames the process would write, from thread `no`. `lane` claims
    // that the thread at that lane's other end waits in the call `no` serves.
    void call(uint32_t no, int32_t handle, uint32_t code,
              const std::vector<FlatObject>& objects = {}, uint32_t flags = 0, uint32_t lane = 0);
    // `replyFlags`: REPLY_*. `lane`: the reply to a call that came on that
    // lane, sent through the hub.
    void reply(uint32_t no, int32_t status = 0, const std::vector<FlatObject>& objects = {},
               uint32_t replyFlags = 0, uint32_t lane = 0);
    void workDone(uint32_t no);
    void ack(uint64_t msgId);
    void releaseHandle(int32_t handle, uint32_t count = 1);
    void linkToDeath(int32_t handle);
    // A raw frame on the process connection.
    void send(const std::vector<uint8_t>& frame);

    // What the hub sent thread `no` since the last look, oldest first.
    std::vector<Delivered> received(uint32_t no);
    // The one frame thread `no` was sent since the last look (type 0 when
    // there were none or more than one).
    Delivered receivedOne(uint32_t no);

    // Thread `no` publishes local object `nodeId` as `name`, and gets the
    // hub's answer.
    int32_t publish(uint32_t no, const std::u16string& name, uint64_t nodeId);
    // Thread `no` looks `name` up: the handle it got (acknowledged), or 0.
    int32_t lookUp(uint32_t no, const std::u16string& name);

    // Thread `no`'s connection ends, as when the thread exits.
    void endThread(uint32_t no);
    // Every connection of the process ends, as when it is killed.
    void die();

private:
    friend class ScriptedHub;
    ScriptedProcess(ScriptedHub& hub, pid_t pid) : mHub(hub), mPid(pid) {}
    void parcelFrame(uint32_t type, const void* fixed, size_t fixedSize,
                     const std::vector<FlatObject>& objects);

    ScriptedHub& mHub;
    pid_t mPid;
    uint64_t mProcId = 0;
    ConnId mProcConn = 0;
    std::map<uint32_t, ConnId> mThreads;
};

class ScriptedHub : public HubCore::Sink {
public:
    ScriptedHub();
    ~ScriptedHub() override;

    HubCore& core() { return *mCore; }
    // A process connects and greets, telling the hub its pool's bound.
    ScriptedProcess& connect(pid_t pid, uint32_t maxThreads = 15);

    // A connection made by hand, and the raw frames the hub sent on one.
    ConnId accept(pid_t pid);
    void feed(ConnId conn, const std::vector<uint8_t>& bytes);
    std::vector<std::vector<uint8_t>> take(ConnId conn);
    bool closed(ConnId conn) const { return mClosed.count(conn) != 0; }
    uid_t uid() const { return mUid; }

    // Fake channels. Off: makeChannel fails, as for a hub out of descriptors.
    void makeChannels(bool on) { mChannels = on; }
    // The other end of the channel `fd` belongs to, or -1.
    int otherEnd(int fd) const;
    bool descriptorClosed(int fd) const { return mClosedFds.count(fd) != 0; }
    // Ends made and neither sent nor closed yet: what the hub still holds.
    const std::set<int>& heldDescriptors() const { return mHeld; }
    // A descriptor sent or closed that the hub did not hold: empty when sound.
    const std::vector<std::string>& descriptorFaults() const { return mFaults; }
    // The peer on `conn` stopped reading: `bytes` wait for it in the loop's
    // queue, as pending() reports them (0 again: it caught up).
    void setUnsent(ConnId conn, size_t bytes) { mUnsent[conn] = bytes; }

    void send(ConnId conn, std::vector<uint8_t>&& frame) override;
    void close(ConnId conn) override;
    bool makeChannel(int* a, int* b) override;
    void sendWithDescriptor(ConnId conn, std::vector<uint8_t>&& frame, int fd) override;
    void closeDescriptor(int fd) override;
    size_t pending(ConnId conn) const override;

private:
    friend class ScriptedProcess;
    struct Sent {
        std::vector<uint8_t> frame;
        int fd;
    };
    std::vector<Sent> takeSent(ConnId conn);
    // The hub gives `fd` away (`how`: sent or closed); a fault unless it held it.
    void giveUp(int fd, const char* how);

    uid_t mUid;
    ConnId mNextConn = 1;
    std::map<ConnId, std::vector<Sent>> mSent;
    std::set<ConnId> mClosed;
    bool mChannels = true;
    int mNextFd = 1000;
    std::map<int, int> mPairs;
    std::set<int> mHeld;
    std::set<int> mClosedFds;
    std::vector<std::string> mFaults;
    std::map<ConnId, size_t> mUnsent;
    std::vector<std::unique_ptr<ScriptedProcess>> mProcs;
    std::unique_ptr<HubCore> mCore;
};

// Decodes one frame the hub sent a thread.
Delivered decode(const std::vector<uint8_t>& frame);

}  // namespace hostbinder::scripted
