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

// Serves codes 7 and 9 under the name in its first argument, or hbtest.tool without one, until the
// test sends a message.
NIMBREL_PEER_ROLE(tool_service) {
    sp<IBinder> svc = new FnBinder(
        [](uint32_t code, const Parcel& data, Parcel* reply) {
            // Code 9 wants the interface token first, as a generated stub does.
            if (code == 9) {
                // The token is consumed first, so a call that starts with the integer is denied
                // before any value is read.
                if (!data.enforceInterface(String16("hbtest.IToolService"))) return PERMISSION_DENIED;
                reply->writeInt32(data.readInt32());
                return NO_ERROR;
            }
            if (code != 7) return UNKNOWN_TRANSACTION;
            // An argument of 41 comes back as 42, printed as 0000002a. The fixed second word shows
            // that the tool prints every word, in order.
            reply->writeInt32(data.readInt32() + 1);
            reply->writeInt32(0x0a0b0c0d);
            return NO_ERROR;
        },
        String16("hbtest.IToolService"));
    const char* name = args.empty() ? "hbtest.tool" : args[0].c_str();
    if (defaultServiceManager()->addService(String16(name), svc) != NO_ERROR) return 3;
    ProcessState::self()->startThreadPool();
    ready();
    peerChannel().recv(std::chrono::minutes(5));
    return 0;
}

// Published, but its object answers no ping: a holder that cannot serve.
class DeafBinder : public BBinder {
public:
    status_t pingBinder() override { return UNKNOWN_ERROR; }
};

NIMBREL_PEER_ROLE(deaf_service) {
    if (defaultServiceManager()->addService(String16("hbtest.deaf"), new DeafBinder) != NO_ERROR) return 3;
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
    // The output is taken after the wait, when the tool can print nothing more.
    Peer p = Peer::exec(HBINDER_PATH, args);
    auto status = p.wait();
    // -1 stands for a tool that did not exit by itself, such as one killed by a signal, and
    // matches no expected code.
    int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return {code, p.output()};
}

}  // namespace

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub has to run before the service starts, since the service registers with it before
        // it reports ready.
        ASSERT_TRUE(mHub.start());
        mService = Peer::spawn("tool_service");
        ASSERT_TRUE(mService.waitReady());
        ASSERT_NE(waitForService("hbtest.tool"), nullptr);
    }
    // Also runs after the test that stops the hub: the service waits on its channel, so it still
    // has to exit with 0.
    void TearDown() override {
        mService.channel().send("quit");
        EXPECT_TRUE(mService.exitedWith(0));
    }
    // Declared before mService, so it is destroyed after it and the hub outlives the service.
    Hub mHub;
    Peer mService;
};

TEST_F(ToolTest, ListShowsTheRegisteredServiceWithItsDescriptor) {
    ToolRun r = hbinder({"list"});
    EXPECT_EQ(r.code, 0);
    // Compared whole: each test gets a new fixture and hub, so one service at index 0 is all there
    // is.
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
        {{"call", "hbtest.tool", "9", "i32", "5"}, 1, "Result: PERMISSION_DENIED (-1)\n"},
        {{"call", "hbtest.tool", "9", "token", "hbtest.IToolService", "i32", "5"}, 0,
         "Result: Parcel(00000005)\n"},
        {{"call", "hbtest.tool", "9", "token", "hbtest.IOther", "i32", "5"}, 1,
         "Result: PERMISSION_DENIED (-1)\n"},
        {{"wait-for-service", "hbtest.tool", "--timeout", "5"}, 0, "Service hbtest.tool: found\n"},
        // No time to wait still asks once.
        {{"wait-for-service", "hbtest.tool", "--timeout", "0"}, 0, "Service hbtest.tool: found\n"},
        {{"wait-for-service", "no.such", "--timeout", "0.1"}, 1,
         "Service no.such: not found after 0.1 s\n"},
        {{"wait-for-service", "--timeout", "1"}, 2, ""},
        {{"wait-for-service", "hbtest.tool", "--timeout", "soon"}, 2, ""},
        {{"wait-for-hub"}, 0, "Hub: answers\n"},
        {{"call", "--help"}, 0,
         "usage: hbinder call NAME CODE [token DESCRIPTOR | i32 N | s16 TEXT | s8 TEXT]...\n"
         "  sends transaction CODE to NAME, prints the reply as 32-bit\n"
         "  words; token writes the interface token of DESCRIPTOR (as\n"
         "  hbinder list shows it), which the service's calls begin with\n"},
        {{"call", "hbtest.tool", "seven"}, 2, ""},
        {{"call", "hbtest.tool", "7", "i64", "1"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"--verbos", "list"}, 2, ""},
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
    EXPECT_EQ(procs.out.rfind("PID\tTHREADS\tNODES\tHANDLES\tLANES\tNAME\n", 0), 0u);
    // The hub's record of processes; the context manager on the driver sees none.
    if (!nimbrel_test::onKernelDriver()) {
        EXPECT_NE(procs.out.find("\n" + std::to_string(mService.pid()) + "\t"), std::string::npos)
            << procs.out;
    }
    ToolRun help = hbinder({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: hbinder [--timeout SECONDS] COMMAND [ARGS]\n", 0), 0u);
    EXPECT_NE(help.out.find("\n  list                        the registered services"), std::string::npos)
        << help.out;
}

TEST_F(ToolTest, NoHubIsAnErrorNotAHang) {
    // The hub goes away after SetUp has used it, so the tool finds nobody to talk to.
    mHub.stop();
    ToolRun r = hbinder({"list"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    ToolRun wait = hbinder({"wait-for-hub", "--timeout", "0.1"});
    EXPECT_EQ(wait.code, 1);
    EXPECT_EQ(wait.out, "Hub: no answer after 0.1 s\n");
}

// The wait starts before the service is there and ends once it is published.
TEST_F(ToolTest, WaitForServiceReturnsOnceTheServiceIsPublished) {
    // The 30 seconds bound the tool's wait, so a service that is never noticed gives exit code 1
    // here and not a hang.
    Peer wait = Peer::exec(HBINDER_PATH, {"wait-for-service", "hbtest.later", "--timeout", "30"});
    Peer later = Peer::spawn("tool_service", {"hbtest.later"});
    ASSERT_TRUE(later.waitReady());
    auto status = wait.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(wait.output(), "Service hbtest.later: found\n");
    // TearDown sends quit only to mService, so this second service has to be ended here.
    later.channel().send("quit");
    EXPECT_TRUE(later.exitedWith(0));
}

// A name that is listed but whose holder does not answer a ping is not
// found: a script that waits for it must not go on to call a dead end.
TEST_F(ToolTest, WaitForServiceCountsAListedNameWhoseHolderDoesNotAnswerAsNotFound) {
    Peer deaf = Peer::spawn("deaf_service");
    ASSERT_TRUE(deaf.waitReady());
    ToolRun listed = hbinder({"check", "hbtest.deaf"});
    EXPECT_EQ(listed.out, "Service hbtest.deaf: found\n");
    ToolRun wait = hbinder({"wait-for-service", "hbtest.deaf", "--timeout", "0.3"});
    EXPECT_EQ(wait.code, 1);
    EXPECT_EQ(wait.out, "Service hbtest.deaf: not found after 0.3 s\n");
    deaf.channel().send("quit");
    EXPECT_TRUE(deaf.exitedWith(0));
}

TEST_F(ToolTest, VersionNamesTheTool) {
    ToolRun r = hbinder({"--version"});
    EXPECT_EQ(r.code, 0);
    // Only the start is compared, so the version after it may change.
    EXPECT_EQ(r.out.rfind("hbinder (libNimbrel) ", 0), 0u) << r.out;
}
