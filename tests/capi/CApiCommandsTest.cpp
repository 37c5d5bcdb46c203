// The command wrappers and the browser-control functions, against the
// recording service: what each call makes the service receive, and its result.
#include "CApiFixture.h"

namespace capi_test {
namespace {

using namespace std::chrono_literals;

// One row of a test table. The request is run in the caller's process, and its effect is read back
// from the separate service process.
struct CommandCase {
    std::string request;  // a line of the capi_client role
    // Compared as text, so a query's row holds the return code and then the answer, as in "0
    // overlay".
    std::string result;
    // Leave out a leading connect(), which runCases strips; an empty list means that no command
    // may reach the service.
    Records sent;         // what the service records for it, in order
};

class CApiCommandsTest : public CApiTest {
protected:
    void SetUp() override {
        CApiTest::SetUp();
        // A failed assertion inside startBoth() returns only from that function; this wrapper ends
        // SetUp as well, and gtest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(startBoth());
    }

    // Clears the records before each request, so a row sees only its own traffic. Only the first
    // client's calls are read: commands sent over a second connection would be missing from them.
    void runCases(const std::vector<CommandCase>& cases) {
        for (const CommandCase& c : cases) {
            ASSERT_TRUE(service.clear());
            EXPECT_EQ(client.call(c.request), c.result) << c.request;
            Records sent = service.calls(1);
            // Whichever row runs first may also connect the shared client. Only a connect() at the
            // front is dropped, so one further on still fails the row.
            if (!sent.empty() && sent.front() == "connect()") sent.erase(sent.begin());
            EXPECT_EQ(sent, c.sent) << c.request;
        }
    }
};

TEST_F(CApiCommandsTest, EachWrapperSendsItsCommandWithItsArgumentsUnchanged) {
    ASSERT_TRUE(service.setQueryAnswer("overlay"));
    // A NULL text gives 1 and sends nothing, even when SetBrowserEnabled is switching off.
    // ShowPage and HidePage share one call with 1 or 0 in front, and SendMessage travels as
    // command 1 with number and text joined: 7 and abc become "7^abc".
    runCases({
        {"SendKeyCode 1 415 2 -1", "0", {"SendKeyCode(1, 415, 2, -1)"}},
        {"SendMouseCode 1 2 3 4 5 6 -7", "0", {"SendMouseCode(1, 2, 3, 4, 5, 6, -7)"}},
        {"LoadPage http://a 3", "0", {"LoadPage(\"http://a\", 3)"}},
        {"LoadPage NULL 3", "1", {}},
        {"UnloadPage -2", "0", {"UnloadPage(-2)"}},
        {"ShowPage 2", "0", {"SetPageVisible(1, 2)"}},
        {"HidePage 2", "0", {"SetPageVisible(0, 2)"}},
        {"SetBrowserEnabled 1 http://b", "0", {"SetBrowserEnabled(1, \"http://b\")"}},
        {"SetBrowserEnabled 0 http://b", "0", {"SetBrowserEnabled(0, \"http://b\")"}},
        {"SetBrowserEnabled 0 NULL", "1", {}},
        {"SetBrowserUrl http://c", "0", {"SetBrowserUrl(\"http://c\")"}},
        {"SetBrowserUrl NULL", "1", {}},
        {"SendMessage 7 abc", "0", {"SendCommand(1, \"7^abc\")"}},
        {"SendMessage -3 x", "0", {"SendCommand(1, \"-3^x\")"}},
        {"SendMessage 1 NULL", "1", {}},
        {"SendCommand 99 a^b", "0", {"SendCommand(99, \"a^b\")"}},
        {"SendCommand 2147483647 c", "0", {"SendCommand(2147483647, \"c\")"}},
        {"SendCommand 3 NULL", "1", {}},
        {"SendQuery 2 64 seed", "0 overlay", {"SendQuery(2, 64, \"seed\")"}},
    });
    // The whole table ran over one connection, so the refused NULL rows did not cost the shared
    // client.
    EXPECT_EQ(service.connects(), 1);
}

// runCases would hide this connect(), so the records are compared directly: the connection is made
// before the text is refused.
TEST_F(CApiCommandsTest, ANullTextAsFirstCallStillConnectsTheSharedClient) {
    EXPECT_EQ(client.callInt("LoadPage NULL 0"), 1);
    EXPECT_EQ(service.calls(1), (Records{"connect()"}));
}

TEST_F(CApiCommandsTest, KeyResultsOfTheServiceAreNotReported) {
    // The service now answers key calls with 5, yet both wrappers must still return 0.
    ASSERT_TRUE(service.setKeyResult(5));
    EXPECT_EQ(client.callInt("SendKeyCode 1 2 3 4"), 0);
    EXPECT_EQ(client.callInt("SendMouseCode 1 2 3 4 5 6 7"), 0);
}

const char kAppQuery[] = "SendQuery(1, 512, \"\")";

std::string launchSent(const std::string& text) { return "SendCommand(15, \"" + text + "\")"; }

// Each number is checked on its own: a position outside 0 to 1920 or 0 to 1080 becomes 0, a size
// outside 1 to 1920 or 1 to 1080 becomes the full 1920 or 1080. So -5 2000 0 5000 goes out as
// 0^0^1920^1080. A nonzero flag becomes 1. The answer FLINGO gives 13, while FLING and FLINGO2
// give 10, so the whole name counts.
TEST_F(CApiCommandsTest, LaunchBrowserFitsTheWindowAndLaunchesOnlyWhenNothingRuns) {
    struct Case {
        std::string answer;  // of the application-name query
        CommandCase call;
    };
    const std::string url = "http://t.v/a?b=c";
    // 4 fields, url, flag: a url of 511 - 22 characters fills the text exactly.
    const std::string longUrl(600, 'u');
    // The four numbers with their separators take 20 characters, which leaves room for 491 of the
    // 600 url characters. The closing separator and flag are lost, and the launch still returns 0.
    const std::string cutText = ("1000^1000^1000^1000^" + longUrl).substr(0, 511);
    const std::vector<Case> cases = {
        {"", {"LaunchBrowser 100 50 1280 720 " + url + " 5", "0",
              {kAppQuery, launchSent("100^50^1280^720^" + url + "^1")}}},
        {"", {"LaunchBrowser -5 2000 0 5000 " + url + " 0", "0",
              {kAppQuery, launchSent("0^0^1920^1080^" + url + "^0")}}},
        {"", {"LaunchBrowser 1920 1080 1920 1080 " + url + " 0", "0",
              {kAppQuery, launchSent("1920^1080^1920^1080^" + url + "^0")}}},
        {"", {"LaunchBrowser 1921 1081 1921 1081 " + url + " -1", "0",
              {kAppQuery, launchSent("0^0^1920^1080^" + url + "^1")}}},
        {"", {"LaunchBrowser 0 0 1 1 " + url + " 1", "0",
              {kAppQuery, launchSent("0^0^1^1^" + url + "^1")}}},
        {"", {"LaunchBrowser 1000 1000 1000 1000 " + longUrl + " 1", "0",
              {kAppQuery, launchSent(cutText)}}},
        {"", {"LaunchBrowser 0 0 0 0 EMPTY 0", "0", {kAppQuery, launchSent("0^0^1920^1080^^0")}}},
        {"FLINGO", {"LaunchBrowser 0 0 0 0 " + url + " 0", "13", {kAppQuery}}},
        {"FLINGO2", {"LaunchBrowser 0 0 0 0 " + url + " 0", "10", {kAppQuery}}},
        {"FLING", {"LaunchBrowser 0 0 0 0 " + url + " 0", "10", {kAppQuery}}},
        {"other-app", {"LaunchBrowser 0 0 0 0 " + url + " 0", "10", {kAppQuery}}},
        // Refused before anything is asked or sent.
        {"", {"LaunchBrowser 0 0 0 0 NULL 0", "10", {}}},
    };
    for (const Case& c : cases) {
        // Set before runCases, whose clear() must therefore leave the answer in place.
        ASSERT_TRUE(service.setQueryAnswer(c.answer));
        runCases({c.call});
    }
    ASSERT_EQ(cutText.size(), 511u);
}

TEST_F(CApiCommandsTest, ExitAndStateChangeSendTheirTexts) {
    runCases({
        {"ExitBrowser ctx^1", "0", {"SendCommand(12, \"ctx^1\")"}},
        {"ExitBrowser EMPTY", "0", {"SendCommand(12, \"\")"}},
        {"ExitBrowser NULL", "1", {}},
        {"ChangeStateTo 1", "0", {"SendCommand(18, \"1\")"}},
        {"ChangeStateTo -3", "0", {"SendCommand(18, \"-3\")"}},
        {"ChangeStateTo 2147483647", "0", {"SendCommand(18, \"2147483647\")"}},
    });
}

// Puts a space before each key, so the result can follow the count directly: keys(2, "7") gives "
// 7 7".
std::string keys(int count, const std::string& key) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " " + key;
    return out;
}

std::string hotkeysSent(const std::string& text) { return "SendCommand(20, \"" + text + "\")"; }

// The count decides how many keys are read, and zero or less succeeds without sending. Keys go out
// as signed 32-bit numbers, so 4294967295 becomes -1. A list that does not fit gives 2 and is not
// sent even in part.
TEST_F(CApiCommandsTest, RegisterHotkeySetSendsTheKeyListOrRefusesIt) {
    // 92 ten-digit keys fill 1012 characters; one more fits whole into the
    // 1024-byte text. After 1013 characters the same key would be cut short.
    std::string full;
    for (int i = 0; i < 93; ++i) full += (i ? "^" : "") + std::string("1000000000");
    std::string atLimit;
    // 101 keys of nine digits with their separators make 1010 characters; "123^" brings that to
    // the limit of 1014 before the last key.
    for (int i = 0; i < 101; ++i) atLimit += "123456789^";
    atLimit += "123^12345678";
    runCases({
        {"RegisterHotkeySet 3 1 2 3", "0", {hotkeysSent("1^2^3")}},
        {"RegisterHotkeySet 1 415", "0", {hotkeysSent("415")}},
        {"RegisterHotkeySet 2 2147483648 4294967295", "0", {hotkeysSent("-2147483648^-1")}},
        {"RegisterHotkeySet 2 7 8 9", "0", {hotkeysSent("7^8")}},
        {"RegisterHotkeySet 0 NULL", "0", {}},
        {"RegisterHotkeySet -4 NULL", "0", {}},
        {"RegisterHotkeySet 150" + keys(150, "12345678"), "2", {}},
        {"RegisterHotkeySet 93" + keys(93, "1000000000"), "0", {hotkeysSent(full)}},
        {"RegisterHotkeySet 94" + keys(91, "1000000000") + " 1 123456789 1000000000", "2", {}},
        // 1014 characters before the last key are still within the limit;
        // 1015 are not.
        {"RegisterHotkeySet 103" + keys(101, "123456789") + " 123 12345678", "0",
         {hotkeysSent(atLimit)}},
        {"RegisterHotkeySet 103" + keys(101, "123456789") + " 1234 1", "2", {}},
        // Keys promised but not given.
        {"RegisterHotkeySet 2 NULL", "1", {}},
    });
    EXPECT_EQ(atLimit.size(), 1022u);
    EXPECT_EQ(full.size(), 1022u);
}

// The index goes out in plain digits whatever the caller's locale groups.
TEST_F(CApiCommandsTest, NumbersInTextsIgnoreTheCallersLocale) {
    // Must come before the table: with grouping in force, 1234567 could otherwise be written as
    // 1,234,567.
    ASSERT_EQ(client.call("GroupDigits"), "ok");
    runCases({
        {"SendMessage 1234567 x", "0", {"SendCommand(1, \"1234567^x\")"}},
        {"ChangeStateTo 1234567", "0", {"SendCommand(18, \"1234567\")"}},
        {"RegisterHotkeySet 2 1234567 7654321", "0", {hotkeysSent("1234567^7654321")}},
        {"LaunchBrowser 1000 1000 1280 720 u 0", "0",
         {kAppQuery, launchSent("1000^1000^1280^720^u^0")}},
    });
}

TEST_F(CApiCommandsTest, WithoutServiceTheLaunchReportsMinusOneAfterOneAttempt) {
    ASSERT_TRUE(service.quit());
    client.capture();
    EXPECT_EQ(client.callInt("LaunchBrowser 0 0 0 0 http://a 0", 20000ms), -1);
    const std::string out = client.captured();
    // Equal first and last positions mean that the warning occurs at most once. They are also
    // equal when it is absent, hence the npos check below.
    EXPECT_EQ(out.find("Connection status = No service"),
              out.rfind("Connection status = No service"))
        << "after the failed query the launch tried to send anyway:\n" << out;
    EXPECT_NE(out.find("Connection status = No service"), std::string::npos) << out;
    EXPECT_EQ(client.callInt("ChangeStateTo 1", 20000ms), -1);
    EXPECT_EQ(client.callInt("RegisterHotkeySet 1 5", 20000ms), -1);
}

// The query is answered, but the launch command finds no connected client: a
// callback resets the shared client during the query and the service then
// hands out no manager object.
TEST_F(CApiCommandsTest, ALaunchCommandWithoutAClientIsNotReportedAsLaunched) {
    // Connects while the service still hands out manager objects; otherwise the launch would fail
    // before its query.
    ASSERT_EQ(client.callInt("UnloadPage 0"), 0);
    ASSERT_TRUE(service.setConnectNull(true));
    ASSERT_EQ(client.call("CallbackReInit"), "ok");
    // Makes the service send event (1, 1) during the query, which runs the callback that resets
    // the client.
    ASSERT_TRUE(service.arm("SendQuery", 1, 1));
    EXPECT_EQ(client.callInt("LaunchBrowser 0 0 0 0 http://a 0", 20000ms), -1);
    // The disconnect() is recorded before the callback's result, so the reset happened while the
    // query was still open.
    EXPECT_EQ(service.calls(1), (Records{"connect()", "UnloadPage(0)", kAppQuery, "disconnect()",
                                         "onReceiveEvent(1, 1) = 0"}));
    // The launch command tried one new connection, got no manager object and sent nothing, so -1
    // is the true result.
    EXPECT_EQ(service.calls(2), (Records{"connect()"}));
}

}  // namespace
}  // namespace capi_test
