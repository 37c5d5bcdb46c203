// Every command of a client, as the service receives it, and the refusals.
#include <cstring>
#include <functional>
#include <map>

#include "ClientFixture.h"

namespace client_test {
namespace {

// Runs one table of commands against a recording service in two situations. commandCases pairs
// each command with the single record it must leave at the service, or with null when the client
// must refuse it. One test replays the table on a connected client and compares records; another
// replays it on a client that never connected, where nothing may reach the service. A third test
// checks how SendQuery treats the caller's buffer, which carries the seed out and the answer back.
struct CommandCase {
    const char* name;
    std::function<EN_NIMBREL_CLIENT_CMD_STATUS(NimbrelClient&)> call;
    // The one call that reaches the service; null for a refusal.
    const char* received;
};

// Gives commands without a result the signature of the table. The SUCCESS is fixed and says
// nothing about the call, so only the service's record can show whether such a command went out.
EN_NIMBREL_CLIENT_CMD_STATUS voidCall(const std::function<void()>& f) {
    f();
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

// The longest text a command sends (1 MiB less 8 KiB), and one byte more:
// a text that cannot fit one transaction is refused before it is sent.
const size_t kMaxText = (size_t{1} << 20) - size_t{8} * 1024;
// Builds each length once and keeps it for the life of the process. A std::map does not move its
// elements on insertion, so references and c_str() pointers handed out earlier stay valid when
// another length is added.
const std::string& longText(size_t length) {
    static std::map<size_t, std::string> texts;
    auto it = texts.find(length);
    if (it == texts.end()) it = texts.emplace(length, std::string(length, 'a')).first;
    return it->second;
}
const char* tooLong() { return longText(kMaxText + 1).c_str(); }

// SendMessage travels as command 1 with the index, a '^' and the text joined, so the length limit
// applies to the joined string. With index 7 and kMaxText - 1 = 1040383 characters, the two
// characters of "7^" make 1040385, one over the limit of 1040384, and the case expects a refusal.
const std::vector<CommandCase>& commandCases() {
    // The table keeps only a pointer into this string, so it must be static and be declared before
    // the table.
    static const std::string atLimitRecord = "SendCommand(9, \"" + longText(kMaxText) + "\")";
    static const std::vector<CommandCase> cases = {
        {"SendKeyCode", [](NimbrelClient& c) { return c.SendKeyCode(1, 2, 3, 4); },
         "SendKeyCode(1, 2, 3, 4)"},
        {"SendKeyCode keeps unsigned values",
         [](NimbrelClient& c) { return c.SendKeyCode(0xFFFFFFFFu, 0x80000000u, 0, -1); },
         "SendKeyCode(4294967295, 2147483648, 0, -1)"},
        {"SendMouseCode", [](NimbrelClient& c) { return c.SendMouseCode(1, 2, 3, 4, 5, 6, 7); },
         "SendMouseCode(1, 2, 3, 4, 5, 6, 7)"},
        {"LoadPage", [](NimbrelClient& c) { return c.LoadPage("http://a/b?c=d^e", 3); },
         "LoadPage(\"http://a/b?c=d^e\", 3)"},
        {"LoadPage null uri", [](NimbrelClient& c) { return c.LoadPage(nullptr, 3); }, nullptr},
        {"UnloadPage", [](NimbrelClient& c) { return c.UnloadPage(-2); }, "UnloadPage(-2)"},
        {"ShowPage", [](NimbrelClient& c) { return c.ShowPage(2); }, "SetPageVisible(1, 2)"},
        {"HidePage", [](NimbrelClient& c) { return c.HidePage(2); }, "SetPageVisible(0, 2)"},
        {"SetBrowserEnabled true", [](NimbrelClient& c) { return c.SetBrowserEnabled(true, "u"); },
         "SetBrowserEnabled(1, \"u\")"},
        {"SetBrowserEnabled false",
         [](NimbrelClient& c) { return c.SetBrowserEnabled(false, "u"); },
         "SetBrowserEnabled(0, \"u\")"},
        {"SetBrowserEnabled false null uri",
         [](NimbrelClient& c) { return c.SetBrowserEnabled(false, nullptr); }, nullptr},
        {"SetBrowserUrl", [](NimbrelClient& c) { return c.SetBrowserUrl("http://x"); },
         "SetBrowserUrl(\"http://x\")"},
        {"SetBrowserUrl null", [](NimbrelClient& c) { return c.SetBrowserUrl(nullptr); }, nullptr},
        {"SendMessage", [](NimbrelClient& c) { return c.SendMessage(7, "abc"); },
         "SendCommand(1, \"7^abc\")"},
        {"SendMessage negative index",
         [](NimbrelClient& c) { return c.SendMessage(-3, "x^y z"); },
         "SendCommand(1, \"-3^x^y z\")"},
        {"SendMessage empty", [](NimbrelClient& c) { return c.SendMessage(0, ""); },
         "SendCommand(1, \"0^\")"},
        {"SendMessage null", [](NimbrelClient& c) { return c.SendMessage(1, nullptr); }, nullptr},
        {"SendCommand",
         [](NimbrelClient& c) { return c.SendCommand(E_NIMBREL_COMMAND_CLOSE_APP, "ctx"); },
         "SendCommand(12, \"ctx\")"},
        {"SendCommand outside the list",
         [](NimbrelClient& c) { return c.SendCommand(static_cast<EN_NIMBREL_COMMAND_TYPE>(99), ""); },
         "SendCommand(99, \"\")"},
        {"SendCommand null args",
         [](NimbrelClient& c) { return c.SendCommand(E_NIMBREL_COMMAND, nullptr); }, nullptr},
        {"SendQuery",
         [](NimbrelClient& c) {
             // The service must see the size of the whole array, 512, and the text only up to its
             // terminator.
             char answer[512] = "seed";
             return c.SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof answer, answer);
         },
         "SendQuery(1, 512, \"seed\")"},
        {"SendQuery null answer",
         [](NimbrelClient& c) { return c.SendQuery(E_NIMBREL_QUERY_STATE, 16, nullptr); }, nullptr},
        {"SendCommand at the text limit",
         [](NimbrelClient& c) {
             // The limit is inclusive: exactly 1040384 characters must still go out, while the
             // "too long" cases use one more.
             return c.SendCommand(static_cast<EN_NIMBREL_COMMAND_TYPE>(9), longText(kMaxText).c_str());
         },
         atLimitRecord.c_str()},
        {"LoadPage too long", [](NimbrelClient& c) { return c.LoadPage(tooLong(), 1); }, nullptr},
        {"SetBrowserEnabled too long",
         [](NimbrelClient& c) { return c.SetBrowserEnabled(true, tooLong()); }, nullptr},
        {"SetBrowserUrl too long", [](NimbrelClient& c) { return c.SetBrowserUrl(tooLong()); },
         nullptr},
        {"SendCommand too long",
         [](NimbrelClient& c) { return c.SendCommand(E_NIMBREL_COMMAND, tooLong()); }, nullptr},
        {"SendMessage too long with its index",
         [](NimbrelClient& c) { return c.SendMessage(7, longText(kMaxText - 1).c_str()); },
         nullptr},
        {"SendQuery seed too long",
         [](NimbrelClient& c) {
             // A private copy, because SendQuery needs a writable buffer and the cached string is
             // shared by other cases. The size passed is 1040386: 1040385 characters and the
             // terminator.
             std::string seed = longText(kMaxText + 1);
             return c.SendQuery(E_NIMBREL_QUERY_APPNAME, static_cast<uint32_t>(seed.size() + 1),
                                seed.data());
         },
         nullptr},
        // The stub serves neither code; the service still sees the transaction.
        {"AddEvRx", [](NimbrelClient& c) { return voidCall([&] { c.AddEvRx(); }); }, "code(11)"},
        {"RemoveEvRx", [](NimbrelClient& c) { return voidCall([&] { c.RemoveEvRx(); }); },
         "code(12)"},
    };
    return cases;
}

// The records, each cut to its first 80 characters: a failure with a long
// text stays readable.
std::string shortened(const std::vector<std::string>& calls) {
    std::string out = "the service received:";
    for (const auto& call : calls) {
        // The record at the text limit is 16 + 1040384 + 2 = 1040402 characters long, so it shows
        // as its first 80 followed by "... (1040402 characters)".
        out += "\n  " + call.substr(0, 80) + (call.size() > 80 ? "... (" + std::to_string(call.size()) + " characters)" : "");
    }
    return out;
}

// All cases run on one connection, so a refusal must also leave the client able to send the
// commands after it.
TEST_F(ClientTest, EveryCommandIsOneCallWithItsFieldsInOrder) {
    ASSERT_TRUE(mService.start());
    // What the service answers is not the command's result.
    ASSERT_TRUE(mService.setKeyResult(-7));
    sp<NimbrelClient> client = new NimbrelClient();
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);

    for (const auto& c : commandCases()) {
        SCOPED_TRACE(c.name);
        // Drops the record of the previous case, and before the first case that of connect(), so
        // that the comparison below sees this command alone.
        ASSERT_TRUE(mService.clear());
        StdoutCapture out;
        auto status = c.call(*client);
        // Capture ends before the checks, so that gtest's failure reports reach the real stdout.
        out.stop();
        EXPECT_EQ(out.text(), "");
        const std::vector<std::string> calls = mService.calls(1);
        if (c.received) {
            EXPECT_EQ(status, E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
            // Comparing whole vectors also catches a command sent twice. EXPECT_TRUE is used
            // because EXPECT_EQ would print both operands, which can be a megabyte long.
            EXPECT_TRUE(calls == std::vector<std::string>{c.received}) << shortened(calls);
        } else {
            EXPECT_EQ(status, E_NIMBREL_CLIENT_CMD_STATUS_FAIL);
            EXPECT_TRUE(calls.empty()) << shortened(calls);
        }
    }
}

TEST_F(ClientTest, QueryAnswerReplacesTheSeed) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);

    char answer[512];
    // The filler makes a write beyond the answer's terminator visible.
    std::memset(answer, 'x', sizeof answer);
    std::strcpy(answer, "seed");
    ASSERT_TRUE(mService.setQueryAnswer("FLINGO"));
    EXPECT_EQ(client->SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof answer, answer),
              E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    EXPECT_STREQ(answer, "FLINGO");
    // "FLINGO" fills indexes 0 to 5 and its terminator index 6, so 7 is the first byte the answer
    // must not touch.
    EXPECT_EQ(answer[7], 'x') << "bytes past the answer are left alone";

    // An empty answer still counts as success. The buffer then keeps what it held, here the text
    // written by the first query.
    ASSERT_TRUE(mService.setQueryAnswer(""));
    EXPECT_EQ(client->SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof answer, answer),
              E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    EXPECT_STREQ(answer, "FLINGO") << "an empty answer keeps the text";
}

// The service is running throughout, so an empty record proves that the client held back, not that
// nobody was there to receive.
TEST_F(ClientTest, NewClientRefusesEveryCommandAndItsDestructorSendsNothing) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    // Watches the client's lifetime without prolonging it; promote() yields null once the last
    // strong reference is gone.
    wp<NimbrelClient> weak = client;
    EXPECT_EQ(client->getStatus(), E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED);
    for (const auto& c : commandCases()) {
        SCOPED_TRACE(c.name);
        // AddEvRx and RemoveEvRx have no result; they must only stay silent.
        auto status = c.call(*client);
        // These names must match the table entries exactly: voidCall reports SUCCESS even here, so
        // a renamed entry would fail the check below.
        if (std::strcmp(c.name, "AddEvRx") != 0 && std::strcmp(c.name, "RemoveEvRx") != 0) {
            EXPECT_EQ(status, E_NIMBREL_CLIENT_CMD_STATUS_FAIL);
        }
    }
    StdoutCapture out;
    client.clear();
    out.stop();
    EXPECT_EQ(weak.promote(), nullptr) << "a client that never connected goes with its caller";
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(mService.calls(), std::vector<std::string>{});
    EXPECT_EQ(mService.connects(), 0);
    // Neither the constructor, the refused commands nor the destructor may even ask the hub for
    // the service.
    EXPECT_EQ(lookups(), 0);
}

}  // namespace
}  // namespace client_test
