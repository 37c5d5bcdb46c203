// The listener bridge: events and messages of the shared client reach the C
// callbacks, the picture-in-picture text rewritten, the callback's result
// back at the service.
#include "CApiFixture.h"
#include "NimbrelClientInterface.h"

namespace capi_test {
namespace {

using namespace std::chrono_literals;

class CApiBridgeTest : public CApiTest {
protected:
    void SetUp() override {
        CApiTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(startBoth());
        ASSERT_EQ(client.callInt("UnloadPage 0"), 0);  // connects the shared client
    }
};

TEST_F(CApiBridgeTest, PictureInPictureMessagesWithFourFieldsAreRewritten) {
    struct Case {
        int32_t evt;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {2, "10^20^640^360", R"({"x":10,"y":20,"w":640,"h":360})"},
        {2, "1^2^3^4^", R"({"x":1,"y":2,"w":3,"h":4})"},
        {2, "10^^640^360", R"({"x":10,"y":,"w":640,"h":360})"},
        {2, "1^2^3", "1^2^3"},
        {2, "1^2^3^4^5", "1^2^3^4^5"},
        {3, "1^2^3^4", "1^2^3^4"},
        {2, "", ""},
        {12, "a b^c", "a b^c"},
    };
    Records expected;
    for (const Case& c : cases) {
        EXPECT_EQ(service.sendMessage(1, c.evt, c.in), 0) << c.in;
        expected.push_back("message " + std::to_string(c.evt) + " " + c.out);
    }
    EXPECT_EQ(client.callbackLog(), expected);
}

TEST_F(CApiBridgeTest, TheCallbackResultIsTheServicesReply) {
    ASSERT_EQ(client.call("CallbackResult 7"), "ok");
    EXPECT_EQ(service.sendEvent(1, 0, 1), 7);
    EXPECT_EQ(service.sendMessage(1, 9, "http://x"), 7);
    ASSERT_EQ(client.call("CallbackResult -5"), "ok");
    EXPECT_EQ(service.sendEvent(1, 0, 1), -5);
}

// A callback runs serialised with the caller's threads: another thread that
// calls the library meanwhile waits until the callback has returned.
TEST_F(CApiBridgeTest, AnotherThreadWaitsForTheCallbackToReturn) {
    ASSERT_EQ(client.call("CallbackHold"), "ok");
    EXPECT_EQ(service.sendEvent(1, 1, 4), 0);
    ASSERT_EQ(client.call("JoinHeld"), "ok");
    EXPECT_EQ(client.callbackLog(), (Records{"event 1 4", "the other thread waits",
                                             "the other thread's call returned 0"}));
    EXPECT_EQ(service.calls(1), (Records{"connect()", "UnloadPage(0)", "SendKeyCode(9, 9, 9, 9)"}));
}

TEST_F(CApiBridgeTest, ACallbackMayCallTheLibraryFromInsideItsHandler) {
    ASSERT_EQ(client.call("CallbackReenter from-callback"), "ok");
    EXPECT_EQ(service.sendEvent(1, 1, 4), 0);
    EXPECT_EQ(service.sendMessage(1, 8, "m"), 0);
    EXPECT_EQ(client.callbackLog(),
              (Records{"event 1 4", "reenter 0", "message 8 m", "reenter 0"}));
    EXPECT_EQ(service.calls(1), (Records{"connect()", "UnloadPage(0)",
                                         "SendCommand(0, \"from-callback\")",
                                         "SendCommand(0, \"from-callback\")"}));
}

// The service calls back while it handles a command of this process: the
// callback runs on the thread that waits for that command, which holds the
// library lock, and its own command must not wait for itself.
TEST_F(CApiBridgeTest, ACallbackThatArrivesDuringACommandMayCallTheLibrary) {
    ASSERT_EQ(client.call("CallbackReenter nested"), "ok");
    ASSERT_TRUE(service.arm("SendKeyCode", 4, 9));
    ASSERT_TRUE(service.armMessage("UnloadPage", 2, "1^2^3^4"));
    EXPECT_EQ(client.call("SendKeyCode 1 2 3 4", 20000ms), "0");
    EXPECT_EQ(client.call("UnloadPage 6", 20000ms), "0");
    EXPECT_EQ(client.callbackLog(), (Records{"event 4 9", "reenter 0",
                                             R"(message 2 {"x":1,"y":2,"w":3,"h":4})",
                                             "reenter 0"}));
    EXPECT_EQ(service.calls(1),
              (Records{"connect()", "UnloadPage(0)", "SendKeyCode(1, 2, 3, 4)",
                       "SendCommand(0, \"nested\")", "onReceiveEvent(4, 9) = 0", "UnloadPage(6)",
                       "SendCommand(0, \"nested\")",
                       "onReceiveMessage(2, \"1^2^3^4\") = 0"}));
}

// The reset drops the client whose command is still waiting for its reply;
// that command must finish on the client it started with.
TEST_F(CApiBridgeTest, ACallbackMayResetTheSharedClientDuringACommand) {
    ASSERT_EQ(client.call("CallbackReInit"), "ok");
    ASSERT_TRUE(service.arm("SendKeyCode", 1, 1));
    EXPECT_EQ(client.call("SendKeyCode 5 6 7 8", 20000ms), "0");
    EXPECT_EQ(client.callbackLog(), (Records{"event 1 1", "reinit -1"}));
    EXPECT_EQ(service.calls(1), (Records{"connect()", "UnloadPage(0)", "SendKeyCode(5, 6, 7, 8)",
                                         "disconnect()", "onReceiveEvent(1, 1) = 0"}));

    EXPECT_EQ(client.callInt("UnloadPage 1"), 0);
    EXPECT_EQ(service.calls(2), (Records{"connect()", "UnloadPage(1)"}));
}

// As above, but the service dies before it answers: the waiting command
// learns of the death through the manager object that the reset released.
TEST_F(CApiBridgeTest, AResetDuringACommandWhoseServiceThenDiesLeavesTheCallerWell) {
    ASSERT_EQ(client.call("CallbackReInit"), "ok");
    ASSERT_TRUE(service.arm("SendKeyCode", 1, 1));
    ASSERT_TRUE(service.exitAfter("SendKeyCode"));
    // Its reply never came: a failure, not the 0 of an empty reply.
    EXPECT_EQ(client.call("SendKeyCode 5 6 7 8", 20000ms), "-1");
    EXPECT_TRUE(service.peer().exitedWith(0));
    EXPECT_EQ(client.callbackLog(), (Records{"event 1 1", "reinit -1"}));
    EXPECT_TRUE(nimbrel_test::waitUntil([&] { return client.callInt("IsServiceAvailable") == 0; }))
        << "the caller process stopped answering";
}

TEST(CApiSplit, CutsAtEveryDelimiterAndAppends) {
    struct Case {
        std::string text;
        char delim;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"10^20^640^360", '^', {"10", "20", "640", "360"}},
        {"10^20^640^360^", '^', {"10", "20", "640", "360"}},
        {"10^^640^360", '^', {"10", "", "640", "360"}},
        {"^a", '^', {"", "a"}},
        {"^", '^', {""}},
        {"^^", '^', {"", ""}},
        {"", '^', {}},
        {"whole text", '^', {"whole text"}},
        {"a,b^c", ',', {"a", "b^c"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces;
        EXPECT_EQ(&split(c.text, c.delim, pieces), &pieces);
        EXPECT_EQ(pieces, c.pieces) << '"' << c.text << '"';
    }
    std::vector<std::string> kept{"earlier"};
    split("x^y", '^', kept);
    EXPECT_EQ(kept, (std::vector<std::string>{"earlier", "x", "y"})) << "the list is not cleared";
}

}  // namespace
}  // namespace capi_test
