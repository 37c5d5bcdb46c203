// The hub's core driven without processes or sockets. A test plays each
// process with a ScriptedProcess, one call per thing the process would send
// ("thread 1 calls handle 1 with code 7", "thread 2 replies", "the process
// dies"), and reads what the hub sent each of its threads. The fuzz target
// of the hub's decoder drives the core through the same peer.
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
    int32_t handle = 0;   // MSG_DEATH_NOTICE
    uint64_t nodeId = 0;  // MSG_NODE_RELEASE, with its count
    uint32_t count = 0;
    std::vector<FlatObject> objects;  // as the receiver sees them
    std::vector<uint8_t> data;        // the parcel data
};

// A binder object as a process writes it: one of its own, or a handle.
FlatObject local(uint64_t nodeId);
FlatObject handle(int32_t h);

class ScriptedHub;

class ScriptedProcess {
public:
    pid_t pid() const { return mPid; }
    ConnId procConn() const { return mProcConn; }
    ConnId threadConn(uint32_t no) const { return mThreads.at(no); }

    // Thread `no` connects and greets; `looper` for a pool thread.
    void connectThread(uint32_t no, bool looper);
    // The frames the process would write, from thread `no`.
    void call(uint32_t no, int32_t handle, uint32_t code, const std::vector<FlatObject>& objects = {},
              uint32_t flags = 0);
    void reply(uint32_t no, int32_t status = 0, const std::vector<FlatObject>& objects = {});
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

    void send(ConnId conn, std::vector<uint8_t>&& frame) override;
    void close(ConnId conn) override;

private:
    uid_t mUid;
    ConnId mNextConn = 1;
    std::map<ConnId, std::vector<std::vector<uint8_t>>> mSent;
    std::set<ConnId> mClosed;
    std::vector<std::unique_ptr<ScriptedProcess>> mProcs;
    std::unique_ptr<HubCore> mCore;
};

// Decodes one frame the hub sent a thread.
Delivered decode(const std::vector<uint8_t>& frame);

}  // namespace hostbinder::scripted
