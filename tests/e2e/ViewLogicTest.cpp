// The view's logic without processes: what the model remembers for the
// picture, the subscribers' bounded queues, and the reading of addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "BrowserModel.h"
#include "NimbrelEvent.h"
#include "RecordStream.h"
#include "SimOutput.h"
#include "ViewServer.h"

namespace {

using namespace std::chrono_literals;
using nimbrel_sim::BrowserModel;
using nimbrel_sim::KeyPress;
using nimbrel_sim::Record;
using nimbrel_sim::RecordStream;

TEST(BrowserModel, RemembersTheWindowsAndTheLastInputs) {
    BrowserModel model;
    EXPECT_FALSE(model.pipWindow());
    // In this text x comes first, width third and height fourth.
    model.command(E_NIMBREL_COMMAND_PIP, "10^20^640^360");
    ASSERT_TRUE(model.pipWindow());
    EXPECT_EQ(model.pipWindow()->x, 10);
    EXPECT_EQ(model.pipWindow()->height, 360);
    // A refused text leaves the open window as it was.
    model.command(E_NIMBREL_COMMAND_PIP, "1^2^3");
    ASSERT_TRUE(model.pipWindow());
    EXPECT_EQ(model.pipWindow()->width, 640);
    model.command(E_NIMBREL_COMMAND_PIP, "off");
    EXPECT_FALSE(model.pipWindow());

    model.command(E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS, "415");
    // Sends five more presses than the model keeps. With the 16 that the expected values imply,
    // keys 400 to 420 go in, 400 to 404 drop out and 405 is the oldest left.
    for (uint32_t key = 400; key < 400 + nimbrel_sim::kRecentInputs + 5; ++key) {
        model.sendKey(KeyPress{1, key, 2, 3, false});
    }
    const auto& keys = model.recentKeys();
    ASSERT_EQ(keys.size(), nimbrel_sim::kRecentInputs);
    EXPECT_EQ(keys.front().keyCode, 405u);
    EXPECT_EQ(keys.back().keyCode, 420u);
    // Only the registered key may be marked hot; 415 lies inside the kept range, so the loop meets
    // both outcomes.
    for (const KeyPress& k : keys) EXPECT_EQ(k.hot, k.keyCode == 415) << k.keyCode;
    EXPECT_EQ(keys.back().modifiers, 2u);

    model.sendPointer({0, 1, 300, 400, 0, 0, 0});
    ASSERT_EQ(model.recentPointer().size(), 1u);
    EXPECT_EQ(model.recentPointer().back().y, 400u);
}

Record numbered(int n) { return Record("call", "SendKeyCode").add("n", n); }

// Takes what follows the last colon of the JSON, so n must be the field added last; stoll stops at
// the closing brace, and "n":7} gives 7.
int64_t numberOf(const RecordStream::EntryPtr& entry) {
    std::string json = entry->record.json();
    return std::stoll(json.substr(json.rfind(':') + 1));
}

// Each subscriber has its own queue, here of four records. Publishing has to drop records rather
// than wait for room, since one thread both publishes and reads here and would hang.
TEST(RecordStream, AFullQueueLosesItsOldestAndSaysHowMany) {
    RecordStream stream(4, 0ms);
    auto slow = stream.subscribe();
    auto fast = stream.subscribe();
    for (int i = 1; i <= 3; ++i) stream.publish(numbered(i));
    RecordStream::Batch first = stream.next(*fast, 0ms);
    ASSERT_EQ(first.records.size(), 3u);
    EXPECT_EQ(first.lost, 0u);
    for (int i = 4; i <= 10; ++i) stream.publish(numbered(i));

    RecordStream::Batch behind = stream.next(*slow, 0ms);
    // Slow has read nothing: of records 1 to 10 its queue keeps 7 to 10, so six are lost.
    EXPECT_EQ(behind.lost, 6u);
    ASSERT_EQ(behind.records.size(), 4u);
    EXPECT_EQ(numberOf(behind.records.front()), 7);
    EXPECT_EQ(numberOf(behind.records.back()), 10);
    // Numbered without gaps, so a reader can tell what it missed.
    EXPECT_EQ(behind.records.back()->seq - behind.records.front()->seq, 3u);

    RecordStream::Batch caughtUp = stream.next(*fast, 0ms);
    // Fast took 1 to 3 earlier, so only 4 to 10 count against it: seven records for four places
    // lose three.
    EXPECT_EQ(caughtUp.lost, 3u);
    // The count is told once.
    stream.publish(numbered(11));
    EXPECT_EQ(stream.next(*slow, 0ms).lost, 0u);
}

TEST(RecordStream, ANewSubscriberStartsWithTheLatestRecords) {
    RecordStream stream(RecordStream::kDefaultQueueLimit, 0ms);
    for (int i = 1; i <= static_cast<int>(RecordStream::kBacklog) + 10; ++i) {
        stream.publish(numbered(i));
    }
    auto late = stream.subscribe();
    RecordStream::Batch batch = stream.next(*late, 0ms);
    ASSERT_EQ(batch.records.size(), RecordStream::kBacklog);
    // Ten more than the backlog holds were published, so 1 to 10 have left it and 11 comes first.
    // They were gone before the subscription, so they do not count as lost.
    EXPECT_EQ(numberOf(batch.records.front()), 11);
    EXPECT_EQ(batch.lost, 0u);
}

TEST(RecordStream, AWaitingSubscriberWakesForARecordAndForClose) {
    RecordStream stream(8, 0ms);
    auto subscriber = stream.subscribe();
    EXPECT_TRUE(stream.next(*subscriber, 0ms).records.empty());
    std::thread publisher([&] {
        // Gives the main thread time to enter next() first; should the record come earlier, it is
        // queued and the check still holds.
        std::this_thread::sleep_for(20ms);
        stream.publish(numbered(1));
    });
    // Far longer than any test runs: only the record can end the wait.
    RecordStream::Batch batch = stream.next(*subscriber, 600s);
    publisher.join();
    ASSERT_EQ(batch.records.size(), 1u);

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        stream.close();
    });
    // The one record was already taken, so nothing but close() can end this wait early.
    EXPECT_TRUE(stream.next(*subscriber, 600s).closed);
    closer.join();
    stream.unsubscribe(subscriber);
    EXPECT_EQ(stream.subscriberCount(), 0u);
}

TEST(ViewServer, ReadsListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // A bare port means the loopback address. Ports run from 0 to 65535, so 65536 fails. An IPv6
    // host needs brackets, because its own colons would hide where the port begins: ::1:80 is
    // refused.
    const Case cases[] = {
        {"0", true, "127.0.0.1", 0},
        {"8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {"localhost:1", true, "localhost", 1},
        {"[::1]:0", true, "::1", 0},
        {"65536", false, "", 0},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1]", false, "", 0},
        {"-1", false, "", 0},
        {"80x", false, "", 0},
    };
    for (const auto& c : cases) {
        auto address = nimbrel_sim::parseHttpAddress(c.text);
        ASSERT_EQ(address.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(address->host, c.host) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

TEST(ViewServer, AnswersOnlyToNamesNoOtherSiteCanHold) {
    struct Case {
        const char* host;
        const char* bound;
        bool ours;
    };
    const Case cases[] = {
        {"127.0.0.1:4000", "127.0.0.1", true},
        {"localhost:4000", "127.0.0.1", true},
        {"LOCALHOST", "127.0.0.1", true},
        {"[::1]:4000", "::1", true},
        {"192.168.1.20:4000", "0.0.0.0", true},
        {"devbox:4000", "devbox", true},
        // A name that some site's DNS points at this machine.
        {"attacker.example:4000", "127.0.0.1", false},
        {"localhost.attacker.example", "127.0.0.1", false},
        {"127.0.0.1.attacker.example", "127.0.0.1", false},
        {"", "127.0.0.1", false},
        {":4000", "127.0.0.1", false},
        {"[attacker.example]:4000", "127.0.0.1", false},
        {"127.0.0.1:40x0", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nimbrel_sim::hostIsOurs(c.host, c.bound), c.ours) << c.host;
    }
}

TEST(ViewServer, TokensAreFreshAndLongEnough) {
    std::string a = nimbrel_sim::newToken();
    std::string b = nimbrel_sim::newToken();
    // 32 hex digits carry 128 bits, and lower-case hex is also what viewAddressOf's pattern
    // accepts as a token.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace

namespace {

// Large records: the backlog a new subscriber starts with stays within its
// byte bound (a record and its rendering counted), yet keeps the latest.
TEST(RecordStream, TheBacklogStaysWithinItsBytesUnderLargeRecords) {
    constexpr size_t kBacklogBytes = size_t{256} * 1024;  // the backlog's bound in bytes
    constexpr size_t kRecordText = 50 * 1024;
    RecordStream stream(RecordStream::kDefaultQueueLimit, 0ms);
    for (int i = 1; i <= 40; ++i) {
        // The number last: numberOf reads it there.
        stream.publish(Record("call", "SendMessage").add("text", std::string(kRecordText, 'x')).add("n", i));
    }
    std::vector<RecordStream::EntryPtr> backlog = stream.backlog();
    size_t bytes = 0;
    // Each entry counts twice, once for the record and once for its rendering. At 50 KiB of text
    // that is just over 100 KiB: two records come to some 200 KiB, and a third would pass the 256
    // KiB bound.
    for (const auto& e : backlog) bytes += 2 * e->bytes;
    EXPECT_LE(bytes, kBacklogBytes) << backlog.size() << " records kept";
    // Two fit in the bound, and they are the latest two.
    ASSERT_EQ(backlog.size(), 2u);
    EXPECT_EQ(numberOf(backlog.back()), 40);
    EXPECT_EQ(numberOf(backlog.front()), 39);
    // What a late subscriber is handed is that backlog.
    auto late = stream.subscribe();
    EXPECT_EQ(stream.next(*late, 0ms).records.size(), backlog.size());
}

}  // namespace
