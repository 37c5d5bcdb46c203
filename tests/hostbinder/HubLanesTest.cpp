// The hub's lane records and grants driven alone: when a lane may be
// offered, what opening one records, which lanes go when a thread or a
// process ends; when a grant goes with a call, is confirmed, revoked and
// forgotten.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Grants.h"
#include "Lanes.h"

using namespace hostbinder;
using namespace hostbinder::hub;

namespace {

// Drives Lanes and Grants directly on hand-built Proc and Thread records, with no real process or
// connection behind them. The fixture owns those records, while lanes and grants are handed
// references to them. A lane goes through mayOffer, add and open, with claimServing in between
// when a test needs the serving thread, and ends through threadGone or procGone. The grant test
// follows one handle through offer, settle, released and forget, and captures the frames sent to
// owners.
class HubLanesTest : public ::testing::Test {
protected:
    // The tests vary loopers to say whether the process has a pool: with 0 it can be offered
    // neither a lane nor a grant. The reference stays good as the vector grows, because the vector
    // holds pointers. Give each process its own id, since lanesTo is keyed by it.
    Proc& proc(uint64_t id, uint32_t loopers) {
        auto p = std::make_unique<Proc>();
        p->id = id;
        p->loopers = loopers;
        mProcs.push_back(std::move(p));
        return *mProcs.back();
    }
    Thread& thread(Proc& owner) {
        auto t = std::make_unique<Thread>();
        t->proc = &owner;
        mThreads.push_back(std::move(t));
        return *mThreads.back();
    }

    Lanes mLanes;
    std::vector<std::unique_ptr<Proc>> mProcs;
    std::vector<std::unique_ptr<Thread>> mThreads;
};

// Many processes fill a service with lanes: past all but the reserve only a
// process holding none into it gets one more, at the bound no one does, and
// a lane that ends gives its place back.
TEST_F(HubLanesTest, AServiceTakesLanesUpToItsBoundKeepingAReserveForNewcomers) {
    Proc& service = proc(1, 1);
    std::vector<Proc*> callers;
    size_t lanes = 0;
    // Processes of 4 lanes each, up to all but the reserve.
    for (uint64_t id = 2; lanes < Lanes::kMaxServed - Lanes::kReserve; ++id) {
        Proc& caller = proc(id, 1);
        callers.push_back(&caller);
        // The limit is checked here too, so the last caller may get fewer than four: with room for
        // 10 lanes, the callers would take 4, 4 and 2.
        for (int i = 0; i < 4 && lanes < Lanes::kMaxServed - Lanes::kReserve; ++i, ++lanes) {
            // Each lane needs a new thread, as a thread with a lane open to the service is refused
            // a second one there.
            Thread& t = thread(caller);
            ASSERT_TRUE(mLanes.mayOffer(caller, t, service)) << lanes;
            mLanes.open(mLanes.add(caller, t, service));
        }
    }
    // A thread without lanes, so the refusal comes from what its process holds and not from the
    // thread.
    Thread& more = thread(*callers.front());
    EXPECT_FALSE(mLanes.mayOffer(*callers.front(), more, service)) << "a holder took from the reserve";
    // The reserve goes to newcomers, one lane each.
    uint64_t id = 1000;
    for (; lanes < Lanes::kMaxServed; ++lanes) {
        Proc& newcomer = proc(id++, 1);
        Thread& t = thread(newcomer);
        ASSERT_TRUE(mLanes.mayOffer(newcomer, t, service)) << lanes;
        mLanes.open(mLanes.add(newcomer, t, service));
        // After one lane the newcomer is a holder, so a second thread of it is refused even while
        // reserve places remain.
        EXPECT_FALSE(mLanes.mayOffer(newcomer, thread(newcomer), service));
    }
    Proc& late = proc(id++, 1);
    Thread& lateThread = thread(late);
    EXPECT_FALSE(mLanes.mayOffer(late, lateThread, service)) << "past the bound";
    // Another service is not held by this one's bound.
    Proc& other = proc(id++, 1);
    EXPECT_TRUE(mLanes.mayOffer(late, lateThread, other));
    // A lane that ends makes room again.
    mLanes.procGone(*callers.front());
    // Nothing was added for this thread between the three questions, so the answer changed because
    // the first caller's lanes went.
    EXPECT_TRUE(mLanes.mayOffer(late, lateThread, service));
}

struct OfferCase {
    const char* name;
    enum Setup { Fresh, ToItself, ToAPoolless, FromALaneThread, OfferPending, LaneOpen, Full } setup;
    bool offered;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OfferCase.
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class HubLaneOfferTest : public HubLanesTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(HubLaneOfferTest, ALaneIsOfferedOnlyWhereNoneIsOrComes) {
    const OfferCase& c = GetParam();
    Proc& a = proc(1, 1);
    Proc& b = proc(2, c.setup == OfferCase::ToAPoolless ? 0 : 1);
    Thread& t = thread(a);
    Proc& to = c.setup == OfferCase::ToItself ? a : b;
    switch (c.setup) {
        case OfferCase::FromALaneThread:
            // No lane 99 was ever added: the refusal rests on the field being set.
            t.lane = 99;
            break;
        case OfferCase::OfferPending:
            // Added but not opened, which is what leaves the offer pending.
            mLanes.add(a, t, b);
            break;
        case OfferCase::LaneOpen:
            mLanes.open(mLanes.add(a, t, b));
            break;
        case OfferCase::Full:
            // These lanes go to processes 10, 11 and so on, none to b, so the refusal comes from
            // the thread's own count. Starting at 10 keeps clear of ids 1 and 2.
            for (uint64_t i = 0; i < kMaxLanesPerThread; ++i) mLanes.open(mLanes.add(a, t, proc(10 + i, 1)));
            break;
        default:
            break;
    }
    EXPECT_EQ(mLanes.mayOffer(a, t, to), c.offered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubLaneOfferTest,
    ::testing::Values(OfferCase{"AFirstCall", OfferCase::Fresh, true},
                      OfferCase{"ToItsOwnProcess", OfferCase::ToItself, false},
                      OfferCase{"ToAProcessWithoutAPool", OfferCase::ToAPoolless, false},
                      OfferCase{"FromALanesOwnThread", OfferCase::FromALaneThread, false},
                      OfferCase{"WhileAnOfferIsPending", OfferCase::OfferPending, false},
                      OfferCase{"WithALaneOpen", OfferCase::LaneOpen, false},
                      OfferCase{"PastItsFill", OfferCase::Full, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubLanesTest, AnOpenLaneJoinsItsTwoThreadsUntilEitherGoes) {
    Proc& a = proc(1, 1);
    Proc& b = proc(2, 1);
    Thread& caller = thread(a);
    Thread& server = thread(b);
    Thread& stranger = thread(b);
    uint32_t id = mLanes.add(a, caller, b);
    EXPECT_EQ(mLanes.otherEnd(caller, id), nullptr) << "offered, not open";
    EXPECT_FALSE(mLanes.claimServing(id, a, server)) << "only the serving process reads it";
    // The refused claim by the calling process must not use up the lane's single claim.
    ASSERT_TRUE(mLanes.claimServing(id, b, server));
    EXPECT_FALSE(mLanes.claimServing(id, b, stranger)) << "read once";
    mLanes.open(id);
    EXPECT_EQ(caller.lanesTo.at(b.id), id);
    EXPECT_EQ(mLanes.otherEnd(caller, id), &server);
    EXPECT_EQ(mLanes.otherEnd(server, id), &caller);
    // Belonging to the serving process is not enough: an end is one particular thread.
    EXPECT_EQ(mLanes.otherEnd(stranger, id), nullptr);

    // The serving thread going leaves the lane, its caller's end open.
    mLanes.threadGone(server);
    ASSERT_NE(mLanes.find(id), nullptr);
    EXPECT_EQ(mLanes.find(id)->serverThread, nullptr);
    // The calling thread going takes it.
    mLanes.threadGone(caller);
    EXPECT_EQ(mLanes.find(id), nullptr);
    EXPECT_TRUE(caller.lanesTo.empty());
}

TEST_F(HubLanesTest, AProcessGoingTakesEveryLaneAtEitherEndAndNoOther) {
    Proc& a = proc(1, 1);
    Proc& b = proc(2, 1);
    Proc& c = proc(3, 1);
    Thread& ta = thread(a);
    Thread& tc = thread(c);
    const uint32_t aToB = mLanes.add(a, ta, b);
    const uint32_t cToB = mLanes.add(c, tc, b);
    const uint32_t cToA = mLanes.add(c, tc, a);
    // Opening this lane gives tc an entry to lose. The lane from a stays pending, which shows that
    // procGone takes unopened lanes too, and the lane from c to b stays unopened so that lanesTo
    // can end up empty.
    mLanes.open(cToA);
    mLanes.procGone(a);
    EXPECT_EQ(mLanes.find(aToB), nullptr);
    EXPECT_EQ(mLanes.find(cToA), nullptr);
    EXPECT_TRUE(tc.lanesTo.empty()) << "its caller forgets the lane";
    EXPECT_NE(mLanes.find(cToB), nullptr);
    EXPECT_EQ(mLanes.size(), 1u);
}

TEST_F(HubLanesTest, AGrantGoesWithOneCallAtATimeAndHoldsOnceThatCallIsAnswered) {
    std::vector<std::pair<uint64_t, uint32_t>> queued;  // (process, frame type)
    // Stands in for delivery, keeping just the receiver and the frame type. The view borrows the
    // frame's bytes, so it is read before work goes away.
    Grants grants([&](Proc& owner, Work&& work) {
        FrameView view{work.frame.data(), work.frame.size()};
        queued.emplace_back(owner.id, view.type());
    });
    Proc& caller = proc(1, 0);
    Proc& owner = proc(2, 1);
    Proc& poolless = proc(3, 0);
    Node node{};
    node.owner = &owner;
    Proc::Handle handle;
    handle.node = &node;
    handle.receipts = 2;

    EXPECT_FALSE(grants.offer(handle, poolless, 10)) << "no pool, no lane, no grant";
    ASSERT_TRUE(grants.offer(handle, owner, 11));
    EXPECT_FALSE(grants.offer(handle, owner, 12)) << "one call carries it at a time";
    // Call 12 was refused the grant, so its answer must leave the offer made with call 11 pending.
    grants.settle(handle, 12, true);
    EXPECT_FALSE(Grants::confirmed(handle)) << "settled only by the call that carried it";
    // A failed settlement by the carrying call clears the pending offer, which lets call 13 carry
    // the grant.
    grants.settle(handle, 11, false);
    EXPECT_FALSE(Grants::confirmed(handle)) << "unanswered, it is not known to be taken";
    ASSERT_TRUE(grants.offer(handle, owner, 13)) << "so the next call carries it again";
    grants.settle(handle, 13, true);
    EXPECT_TRUE(Grants::confirmed(handle));
    EXPECT_FALSE(grants.offer(handle, owner, 14)) << "confirmed: said once";

    // Copied in after the confirmation, so the caller's table holds the handle in its confirmed
    // state.
    caller.handles[5] = handle;
    grants.released(caller, 5, handle, 1);
    EXPECT_TRUE(queued.empty()) << "a release of one of two receipts keeps the handle";
    grants.released(caller, 5, handle, 2);
    grants.forget(caller);
    // Both frames go to process 2, the node's owner. Comparing whole vectors also fixes their
    // order and shows that nothing was queued twice.
    const std::vector<std::pair<uint64_t, uint32_t>> expected{{2, MSG_REVOKE_GRANT},
                                                              {2, MSG_FORGET_PEER}};
    EXPECT_EQ(queued, expected);
}

}  // namespace
