// The processes the hub-rule tables script (HubRulesTest, HubLaneRulesTest):
// one fixture, over the hub's core with scripted processes and fake channels.
#pragma once

#include <gtest/gtest.h>

#include <ScriptedHub.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace hostbinder::hubrules {

using namespace hostbinder::scripted;

// Thread 1 of every process calls (it never serves the pool), thread 2 is its
// pool thread, and thread 3 reads the serving end of a lane into it.
constexpr uint32_t kCaller = 1;
constexpr uint32_t kPool = 2;
constexpr uint32_t kServing = 3;

constexpr int A = 0, B = 1, C = 2, D = 3;

// A lane id the hub never made: the tests make far fewer.
constexpr uint32_t kNoLane = 9999;

// Statuses print by name in failures.
struct Status {
    int32_t value;
    bool operator==(const Status& o) const { return value == o.value; }
};
inline void PrintTo(const Status& s, std::ostream* os) { *os << statusName(s.value); }

inline bool has(uint32_t flags, uint32_t flag) { return (flags & flag) != 0; }

// Processes A, B and C (more on demand), each publishing one object; each of
// the first three holds a handle to every other's. Every test ends with no
// descriptor of the hub's fake channels lost or closed twice.
class Procs {
public:
    Procs() {
        for (int i = 0; i < 3; ++i) add(true);
    }
    ~Procs() { EXPECT_EQ(mHub.descriptorFaults(), std::vector<std::string>{}); }

    // One more process, with or without a pool thread; its index.
    int add(bool pool) {
        int i = static_cast<int>(mProcs.size());
        ScriptedProcess& p = mHub.connect(100 * (i + 1));
        p.connectThread(kCaller, false);
        if (pool) p.connectThread(kPool, true);
        EXPECT_EQ(p.publish(kCaller, name(i), nodeOf(i)), kStatusOk);
        mProcs.push_back(&p);
        for (int j = 0; j < i && j < 3; ++j) {
            mHandles[{j, i}] = mProcs[j]->lookUp(kCaller, name(i));
            mHandles[{i, j}] = p.lookUp(kCaller, name(j));
        }
        return i;
    }

    ScriptedProcess& operator[](int i) { return *mProcs[i]; }
    ScriptedHub& hub() { return mHub; }
    // The handle process `from` holds for the published object of `to`.
    int32_t handle(int from, int to) const { return mHandles.at({from, to}); }
    static uint64_t nodeOf(int i) { return 0xa0 + i; }

    // The transactions the threads of process `i` were handed since the last
    // look (other frames are dropped): the last, its thread and their number.
    struct Got {
        Delivered txn;
        uint32_t thread = 0;
        int count = 0;
    };
    Got callIn(int i) {
        Got got;
        for (uint32_t no : mProcs[i]->threadNos()) {
            for (Delivered& d : mProcs[i]->received(no)) {
                if (d.type != MSG_DELIVER_TXN) continue;
                got.txn = d;
                got.thread = no;
                got.count++;
            }
        }
        return got;
    }

    // The thread of process `i` that was handed a transaction since the
    // last look (0: none), with the transaction.
    uint32_t whoGotACall(int i, Delivered* txn = nullptr) {
        Got got = callIn(i);
        if (txn != nullptr && got.thread != 0) *txn = got.txn;
        return got.thread;
    }

    // Thread `thread` of `from` calls `to` through the hub; the pool thread
    // of `to` takes the offer, greets its serving thread `serving` (unless
    // not `greet`) and replies, and the caller takes its end. The lane.
    uint32_t openLane(int from, uint32_t thread, int to, bool greet = true,
                      uint32_t serving = kServing) {
        mProcs[from]->call(thread, handle(from, to), 1);
        Delivered offer = mProcs[to]->receivedOne(kPool);
        EXPECT_TRUE(has(offer.hubFlags, HUB_LANE_END));
        if (greet) {
            EXPECT_TRUE(mProcs[to]->connectThread(serving, false, offer.newLane));
        }
        mProcs[to]->reply(kPool);
        Delivered end = mProcs[from]->receivedOne(thread);
        EXPECT_EQ(end.newLane, offer.newLane);
        EXPECT_GE(end.fd, 0);
        return offer.newLane;
    }

private:
    static std::u16string name(int i) { return u"svc" + std::u16string(1, char16_t(u'A' + i)); }
    ScriptedHub mHub;
    std::vector<ScriptedProcess*> mProcs;
    std::map<std::pair<int, int>, int32_t> mHandles;
};

// Each table's rows print as their names.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace hostbinder::hubrules
