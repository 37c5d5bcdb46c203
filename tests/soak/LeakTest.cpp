// The leak check: a C client that connects, is rebuilt after the service's
// death, is re-initialised and exits. Built with AddressSanitizer (the asan
// preset), LeakSanitizer checks the client process as it ends and fails its
// exit status on any leak; elsewhere the same run checks the sequence only.
#include <gtest/gtest.h>

#include <cstring>

#include "MultiProcess.h"
#include "NimbrelClientInterface.h"
#include "RecordingService.h"

#if defined(__SANITIZE_ADDRESS__)
#define NIMBREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBREL_LEAK_CHECK 1
#endif
#endif
#ifdef NIMBREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <binder/ProcessState.h>

namespace soak {
namespace {

using namespace std::chrono_literals;
using nimbrel_test::Peer;
using nimbrel_test::RecordingService;
using nimbrel_test::waitUntil;

int32_t onEvent(int32_t, int32_t index) { return index; }
int32_t onMessage(int32_t, const char* msg) { return static_cast<int32_t>(std::strlen(msg)); }

// Every kind of work that allocates: commands, a query, a launch, hot keys.
int32_t work() {
    char answer[64] = "";
    uint32_t keys[] = {1, 2, 3};
    char url[] = "http://leak.example/";
    int32_t worst = 0;
    for (int32_t r : {Nimbrel_SendKeyCode(1, 2, 3, 4), Nimbrel_LoadPage("http://leak/", 1),
                      Nimbrel_SendMessage(1, "a^b"), Nimbrel_SendQuery(E_NIMBREL_QUERY_APPNAME,
                                                                       sizeof answer, answer),
                      Nimbrel_LaunchBrowser(0, 0, 640, 480, url, 1),
                      Nimbrel_RegisterHotkeySet(3, keys)}) {
        if (r != 0) worst = r;
    }
    return worst;
}

NIMBREL_PEER_ROLE(leak_client) {
    android::ProcessState::self()->startThreadPool();
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    Nimbrel_RegisterOnReceiveMessage(onMessage);
    nimbrel_test::ready();
    auto& channel = nimbrel_test::peerChannel();
    for (;;) {
        auto line = channel.recv(60000ms);
        if (!line) return 3;
        if (*line == "work") {
            channel.send(std::to_string(work()));
        } else if (*line == "reinit") {
            channel.send(std::to_string(Nimbrel_ReInit()));
        } else if (*line == "quit") {
            break;
        }
    }
#ifdef NIMBREL_LEAK_CHECK
    // Checked now, with the binder threads still running; a leak fails the exit.
    if (__lsan_do_recoverable_leak_check() != 0) return 23;
#endif
    return 0;
}

TEST(Leak, ClientRebuiltAfterDeathAndReinitialisedLeavesNoLeak) {
    nimbrel_test::Hub hub;
    ASSERT_TRUE(hub.start());
    RecordingService first;
    ASSERT_TRUE(first.start());
    Peer client = Peer::spawn("leak_client");
    ASSERT_TRUE(client.waitReady());
    auto ask = [&](const std::string& request) {
        client.channel().send(request);
        return client.channel().recv(30000ms).value_or("(no answer)");
    };

    ASSERT_EQ(ask("work"), "0");
    EXPECT_EQ(first.sendEvent(1, 1, 5), 5);
    EXPECT_EQ(first.sendMessage(1, 2, "1^2^3^4"), 25);

    // The service dies; a new one comes; the client is rebuilt on it.
    first.kill9();
    RecordingService second;
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(waitUntil([&] { return ask("work") == "0" && second.connects() == 1; }, 20000ms))
        << "the shared client was not rebuilt on the new service";
    EXPECT_EQ(second.sendMessage(1, 8, "text"), 4);

    // Re-initialised: the next command builds a third client; the second leaves.
    EXPECT_EQ(ask("reinit"), "-1");
    EXPECT_EQ(ask("work"), "0");
    EXPECT_EQ(second.connects(), 2);
    EXPECT_TRUE(second.waitForCall(1, "disconnect()"));
    EXPECT_EQ(second.sendEvent(2, 1, 9), 9);

    client.channel().send("quit");
    EXPECT_TRUE(client.exitedWith(0, 60000ms)) << "the client leaked (LeakSanitizer) or failed";
}

}  // namespace
}  // namespace soak
