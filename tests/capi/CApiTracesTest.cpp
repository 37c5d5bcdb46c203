// The C interface's diagnostics at every level, seen through the interposed
// debugPrintf of the caller's process: each function's entry and leave
// lines, the class's level-2 lines and the proxy's send lines, exactly.
#include "CApiFixture.h"

namespace capi_test {
namespace {

using namespace std::chrono_literals;

std::string entering(const std::string& name) { return "3 [NIMBREL]  Entering. " + name + "\n"; }
std::string leaving(const std::string& name) { return "3 [NIMBREL]  Leaving. " + name + "\n"; }

Records frame(const std::string& name, const Records& inner) {
    Records lines{entering(name)};
    lines.insert(lines.end(), inner.begin(), inner.end());
    lines.push_back(leaving(name));
    return lines;
}

// What a command of the connected shared client prints inside its frame.
Records onClient(const std::string& method, const std::string& sent = "") {
    Records lines{"2 [NIMBREL] IsBinderDied\n\n", "2 [NIMBREL] " + method + "()\n\n"};
    if (!sent.empty()) lines.push_back("3 [NIMBREL] Send " + sent + "\n");
    return lines;
}

Records command(const std::string& name, const std::string& method, const std::string& sent) {
    return frame(name, onClient(method, sent));
}

Records operator+(Records a, const Records& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TraceCase {
    std::string request;
    Records traces;
};

class CApiTracesTest : public CApiTest {};

TEST_F(CApiTracesTest, EveryFunctionPrintsItsFrameAndWhatItSends) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.call("UnloadPage 0"), "0");  // connects the shared client
    client.traces();
    const Records sendCommand = command("Nimbrel_SendCommand", "SendCommand", "SendCommand");
    const std::vector<TraceCase> cases = {
        {"IsServiceAvailable", frame("Nimbrel_IsServiceAvailable", {})},
        {"UnregisterEvent", frame("Nimbrel_RegisterOnReceiveEvent", {})},
        {"UnregisterMessage", frame("Nimbrel_RegisterOnReceiveMessage", {})},
        {"SendKeyCode 1 2 3 4", command("Nimbrel_SendKeyCode", "SendKeyCode", "SEND_KEY_EVENT")},
        {"SendMouseCode 1 2 3 4 5 6 7",
         command("Nimbrel_SendMouseCode", "SendMouseCode", "SEND_MOUSE_EVENT")},
        {"LoadPage http://a 1", command("Nimbrel_LoadPage", "LoadPage", "LOAD_PAGE")},
        // Refused by the client: nothing sent, and still the leave line.
        {"LoadPage NULL 1", command("Nimbrel_LoadPage", "LoadPage", "")},
        {"UnloadPage 1", command("Nimbrel_UnloadPage", "UnloadPage", "UNLOAD_PAGE")},
        {"ShowPage 1", command("Nimbrel_ShowPage", "SetPageVisible", "SetPageVisible")},
        {"HidePage 1", command("Nimbrel_HidePage", "SetPageVisible", "SetPageVisible")},
        {"SetBrowserEnabled 1 u",
         command("Nimbrel_SetBrowserEnabled", "SetBrowserEnabled", "SetBrowserEnabled")},
        {"SetBrowserUrl u", command("Nimbrel_SetBrowserUrl", "SetBrowserUrl", "SetBrowserUrl")},
        // The class prints its command's line for a message too.
        {"SendMessage 1 m", command("Nimbrel_SendMessage", "SendCommand", "SendCommand")},
        {"SendCommand 3 a", sendCommand},
        {"SendQuery 2 16 s", command("Nimbrel_SendQuery", "SendQuery", "SendQuery")},
        {"LaunchBrowser 0 0 0 0 u 0",
         frame("Nimbrel_LaunchBrowser",
               command("Nimbrel_SendQuery", "SendQuery", "SendQuery") + sendCommand)},
        {"ExitBrowser c", frame("Nimbrel_ExitBrowser", sendCommand)},
        {"ChangeStateTo 1", frame("Nimbrel_ChangeStateTo", sendCommand)},
        {"RegisterHotkeySet 2 1 2", frame("Nimbrel_RegisterHotkeySet", sendCommand)},
        {"RegisterHotkeySet 2 NULL", frame("Nimbrel_RegisterHotkeySet", {})},
        // The one early return without a leave line.
        {"RegisterHotkeySet 0 NULL", {entering("Nimbrel_RegisterHotkeySet")}},
    };
    for (const auto& c : cases) {
        client.call(c.request);
        EXPECT_EQ(client.traces(), c.traces) << c.request;
    }
}

TEST_F(CApiTracesTest, TheFirstCommandConnectsWithTheClassLines) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    client.traces();
    ASSERT_EQ(client.call("SendKeyCode 1 2 3 4"), "0");
    EXPECT_EQ(client.traces(),
              (Records{entering("Nimbrel_SendKeyCode"), "2 [NIMBREL] constructor\n\n",
                       "2 [NIMBREL] connect\n\n", "2 [NIMBREL] getNimbrelService\n",
                       "2 [NIMBREL] Send CONNECT\n", "2 [NIMBREL] setListener\n\n",
                       "2 [NIMBREL] SendKeyCode()\n\n", "3 [NIMBREL] Send SEND_KEY_EVENT\n",
                       leaving("Nimbrel_SendKeyCode")}));
}

// A wrapper whose ensure-connected sequence fails warns and has no leave line.
TEST_F(CApiTracesTest, WithoutAServiceTheWarningAndNoLeaveLine) {
    ASSERT_TRUE(client.start());
    client.traces();
    ASSERT_EQ(client.call("UnloadPage 1", 20000ms), "-1");
    // Dropping the failed client prints its disconnect and destructor.
    EXPECT_EQ(client.traces(),
              (Records{entering("Nimbrel_UnloadPage"), "2 [NIMBREL] constructor\n\n",
                       "2 [NIMBREL] connect\n\n", "2 [NIMBREL] getNimbrelService\n",
                       "1 [WARNNING][NIMBREL] NimbrelService not published, waiting...\n",
                       "1 [WARNNING][NIMBREL] NimbrelService not published, waiting...\n",
                       "1 [ERROR][NIMBREL] Can't get halvex.nimbrel service!\n",
                       "1 [WARNNING][NIMBREL]  Connection status = No service\n\n",
                       "2 [NIMBREL] setListener\n\n", "2 [NIMBREL] disconnect\n\n",
                       "2 [NIMBREL] destructor\n\n", "2 [NIMBREL] disconnect\n\n"}));
}

// A delivery prints the listener's line, with the caller's pid, and the
// bridge's own line before the C callback runs.
TEST_F(CApiTracesTest, DeliveriesPrintTheListenerAndBridgeLines) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    ASSERT_EQ(client.call("UnloadPage 0"), "0");
    client.traces();
    const std::string from = "(callingPid " + std::to_string(service.pid()) + ")\n";
    EXPECT_EQ(service.sendEvent(1, 1, 4), 0);
    EXPECT_EQ(client.traces(), (Records{"2 [NIMBREL] onReceiveEvent" + from,
                                        "3 [NIMBREL] onReceiveEvent()\n"}));
    EXPECT_EQ(service.sendMessage(1, 2, "1^2^3^4"), 0);
    EXPECT_EQ(client.traces(), (Records{"2 [NIMBREL] onReceiveMessage" + from,
                                        "3 [NIMBREL] onReceiveMessage()\n"}));
}

}  // namespace
}  // namespace capi_test
