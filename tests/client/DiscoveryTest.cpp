// Finding the service by name, the availability test and the status texts.
#include <chrono>
#include <thread>

#include "ClientFixture.h"

namespace client_test {
namespace {

using Clock = std::chrono::steady_clock;

// Both texts are compared with the captured output byte for byte, so the spelling, the capitals
// and the closing newline must stay exactly as the client prints them.
const char* const kWarning = "[WARNNING][NIMBREL]NimbrelService not published, waiting...\n";
const char* const kError = "[ERROR][NIMBREL]Can't get halvex.nimbrel service!\n";

// The values 4 and -1 lie just outside the four statuses on either side; an unknown value must
// give an empty text.
TEST(StatusString, NamesTheFourStatusesAndNothingElse) {
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {E_NIMBREL_CLIENT_STATUS_CONNECTED, "Connected"},
        {E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED, "Not connected"},
        {E_NIMBREL_CLIENT_STATUS_NO_SERVICE, "No service"},
        {E_NIMBREL_CLIENT_STATUS_CONNECT_FAIL, "Connect fail"},
        {4, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getNimbrelClientStatusString(static_cast<EN_NIMBREL_CLIENT_STATUS>(c.value)),
                  c.text)
            << "value " << c.value;
    }
}

TEST_F(ClientTest, PublishedServiceIsFoundAtTheFirstLookup) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    // Capturing starts before connect(), so a warning printed by a first look-up that failed would
    // show up in the final comparison.
    StdoutCapture out;
    EXPECT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    // The second client shares the service reference: no look-up at all.
    sp<NimbrelClient> other = new NimbrelClient();
    EXPECT_EQ(other->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(out.text(), "");
    // Look-ups are counted per process, connects per client: two clients give 1 look-up but 2
    // connect() calls at the service.
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(mService.connects(), 2);
}

TEST_F(ClientTest, MissingServiceGivesThreeLookupsTwoWarningsAndTheError) {
    sp<NimbrelClient> client = new NimbrelClient();
    const std::string expected = std::string(kWarning) + kWarning + kError;
    // Both rounds use the same client, and the look-up count runs on across them: 3 after the
    // first round, 6 after the second.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        StdoutCapture out;
        auto start = Clock::now();
        EXPECT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_NO_SERVICE);
        auto elapsed = Clock::now() - start;
        out.stop();
        EXPECT_EQ(out.text(), expected);
        // Two sleeps of half a second; the upper bound only shows it ends.
        EXPECT_GE(elapsed, 1000ms);
        EXPECT_LT(elapsed, 10000ms);
        // Nothing of the failure is remembered: each connect starts over.
        EXPECT_EQ(lookups(), 3 * attempt);
        EXPECT_EQ(client->getStatus(), E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED);
    }
}

TEST_F(ClientTest, ServicePublishedWhileTheLoopWaitsIsFoundLater) {
    ASSERT_TRUE(mService.start(/*publish=*/false));
    sp<NimbrelClient> client = new NimbrelClient();
    StdoutCapture out;
    // Written by the connecting thread and read here only after join(), so it needs no lock.
    EN_NIMBREL_CLIENT_STATUS status = E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED;
    // connect() blocks while it waits between look-ups, so it runs in its own thread and leaves
    // this one free to publish the service.
    std::thread connecting([&] { status = client->connect(); });
    // Seeing the first warning proves that a look-up has already failed before the name is
    // published.
    bool warned = waitUntil([&] { return out.text().find(kWarning) != std::string::npos; });
    EXPECT_TRUE(warned) << "no warning while the service was missing";
    // These checks must not be ASSERTs: returning before join() would destroy a joinable thread,
    // which ends the whole test program.
    EXPECT_TRUE(mService.publish());
    connecting.join();
    out.stop();

    EXPECT_EQ(status, E_NIMBREL_CLIENT_STATUS_CONNECTED);
    std::string text = out.text();
    int warnings = countOf(text, kWarning);
    // Timing decides whether the second or the third look-up succeeds, so one or two warnings are
    // both right.
    EXPECT_TRUE(warnings == 1 || warnings == 2) << text;
    EXPECT_EQ(text.find(kError), std::string::npos) << text;
    // Each failed look-up prints one warning and the last one succeeds: 1 warning means 2
    // look-ups, 2 warnings mean 3.
    EXPECT_EQ(lookups(), warnings + 1);
    EXPECT_EQ(mService.calls(1), std::vector<std::string>{"connect()"});
}

TEST_F(ClientTest, IsServiceAvailableAnswersAtOnceAndLeavesTheServiceStateAlone) {
    ASSERT_TRUE(mService.start(/*publish=*/false));
    StdoutCapture out;
    EXPECT_EQ(NimbrelClient::IsServiceAvailable(), 0);
    EXPECT_EQ(lookups(), 0) << "checkService is not counted as a getService look-up";
    ASSERT_TRUE(mService.publish());
    EXPECT_EQ(NimbrelClient::IsServiceAvailable(), 1);
    // The test found the service a moment ago, yet the shared reference that connect() fills is
    // still empty.
    EXPECT_FALSE(NimbrelClientTestAccess::holdsService());
    EXPECT_EQ(out.text(), "");

    sp<NimbrelClient> client = new NimbrelClient();
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_TRUE(NimbrelClientTestAccess::holdsService());
    EXPECT_EQ(NimbrelClient::IsServiceAvailable(), 1);
    EXPECT_TRUE(NimbrelClientTestAccess::holdsService());
}

TEST_F(ClientTest, SecondConnectMakesNoLookupAndNoSecondConnect) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(client->getStatus(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(mService.connects(), 1);
}

TEST_F(ClientTest, ServiceWithoutAManagerObjectGivesConnectFailAndMayBeRetried) {
    ASSERT_TRUE(mService.start());
    // From here the service answers connect() but hands back no manager object.
    ASSERT_TRUE(mService.setConnectNull(true));
    sp<NimbrelClient> client = new NimbrelClient();
    EXPECT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECT_FAIL);
    // The failure is only returned, not stored: getStatus() still says not connected, which lets
    // the next connect() try again.
    EXPECT_EQ(client->getStatus(), E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED);
    EXPECT_EQ(client->SendKeyCode(1, 2, 3, 4), E_NIMBREL_CLIENT_CMD_STATUS_FAIL);

    ASSERT_TRUE(mService.setConnectNull(false));
    EXPECT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(client->SendKeyCode(1, 2, 3, 4), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    // The refused connect() took number 1, so the calls of the successful one are recorded under
    // 2.
    EXPECT_EQ(mService.calls(2),
              (std::vector<std::string>{"connect()", "SendKeyCode(1, 2, 3, 4)"}));
}

}  // namespace
}  // namespace client_test
