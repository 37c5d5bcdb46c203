// hbinder against a real hub: what it prints and how it exits.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <MultiProcess.h>

#include "TestBinders.h"

#ifndef HBINDER_PATH
#error "HBINDER_PATH must name the tool"
#endif

using namespace android;
using namespace hbtest;
using namespace nimbrel_test;

NIMBREL_PEER_ROLE(tool_service) {
    sp<IBinder> svc = new FnBinder(
        [](uint32_t code, const Parcel& data, Parcel* reply) {
            if (code != 7) return UNKNOWN_TRANSACTION;
            reply->writeInt32(data.readInt32() + 1);
            reply->writeInt32(0x0a0b0c0d);
            return NO_ERROR;
        },
        String16("hbtest.IToolService"));
    if (defaultServiceManager()->addService(String16("hbtest.tool"), svc) != NO_ERROR) return 3;
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

namespace {

struct ToolRun {
    int code;
    std::string out;
};

ToolRun hbinder(const std::vector<std::string>& args) {
    Peer p = Peer::exec(HBINDER_PATH, args);
    auto status = p.wait();
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, p.output()};
}

}  // namespace

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHub.start());
        mService = Peer::spawn("tool_service");
        ASSERT_TRUE(mService.waitReady());
        ASSERT_NE(waitForService("hbtest.tool"), nullptr);
    }
    void TearDown() override {
        mService.channel().send("quit");
        EXPECT_TRUE(mService.exitedWith(0));
    }
    Hub mHub;
    Peer mService;
};

TEST_F(ToolTest, ListShowsTheRegisteredServiceWithItsDescriptor) {
    ToolRun r = hbinder({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Found 1 services:\n0\thbtest.tool: [hbtest.IToolService]\n");
}

TEST_F(ToolTest, CheckCallAndProcs) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    const Case cases[] = {
        {{"check", "hbtest.tool"}, 0, "Service hbtest.tool: found\n"},
        {{"check", "no.such"}, 1, "Service no.such: not found\n"},
        {{"call", "hbtest.tool", "7", "i32", "41"}, 0, "Result: Parcel(0000002a 0a0b0c0d)\n"},
        {{"call", "hbtest.tool", "8"}, 1, "Result: UNKNOWN_TRANSACTION (-74)\n"},
        {{"call", "hbtest.tool", "seven"}, 2, ""},
        {{"call", "hbtest.tool", "7", "i64", "1"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{}, 2, ""},
    };
    for (const auto& c : cases) {
        ToolRun r = hbinder(c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.code, c.code) << joined;
        EXPECT_EQ(r.out, c.out) << joined;
    }
    ToolRun procs = hbinder({"procs"});
    EXPECT_EQ(procs.code, 0);
    EXPECT_EQ(procs.out.rfind("PID\tTHREADS\tNODES\tHANDLES\n", 0), 0u);
    // The hub's record of processes; the context manager on the driver sees none.
    if (!nimbrel_test::onKernelDriver()) {
        EXPECT_NE(procs.out.find("\n" + std::to_string(mService.pid()) + "\t"), std::string::npos)
            << procs.out;
    }
    ToolRun help = hbinder({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: hbinder list\n", 0), 0u);
}

TEST_F(ToolTest, NoHubIsAnErrorNotAHang) {
    mHub.stop();
    ToolRun r = hbinder({"list"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
}
