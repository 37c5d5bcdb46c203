// Service death as the clients see it, and how long a client lives.
#include "ClientFixture.h"

namespace client_test {
namespace {

TEST_F(ClientTest, ServiceDeathIsSeenByEveryClientUntilTheNextConnect) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> first = new NimbrelClient();
    sp<NimbrelClient> second = new NimbrelClient();
    ASSERT_EQ(first->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    ASSERT_EQ(second->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    const void* notifier = NimbrelClientTestAccess::deathNotifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_FALSE(first->IsBinderDied());

    mService.kill9();
    ASSERT_TRUE(waitUntil([&] { return first->IsBinderDied(); })) << "no death notice";
    EXPECT_TRUE(second->IsBinderDied());
    EXPECT_FALSE(NimbrelClientTestAccess::holdsService());
    // The clients keep their dead manager objects: nothing else tells.
    EXPECT_EQ(first->getStatus(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(first->SendKeyCode(1, 2, 3, 4), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    EXPECT_EQ(first->LoadPage("http://a", 1), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);

    // connect() on a client that still holds its manager clears the flag for all.
    EXPECT_EQ(second->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_FALSE(first->IsBinderDied());
    EXPECT_FALSE(second->IsBinderDied());

    // A new service: a new client finds it and the same recipient watches it.
    RecordingService next;
    ASSERT_TRUE(next.start());
    sp<NimbrelClient> third = new NimbrelClient();
    ASSERT_EQ(third->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    EXPECT_EQ(NimbrelClientTestAccess::deathNotifier(), notifier);
    EXPECT_EQ(third->SendKeyCode(5, 6, 7, 8), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    EXPECT_EQ(next.calls(1),
              (std::vector<std::string>{"connect()", "SendKeyCode(5, 6, 7, 8)"}));

    next.kill9();
    EXPECT_TRUE(waitUntil([&] { return third->IsBinderDied(); }))
        << "the recipient was not linked to the new service";
    EXPECT_TRUE(first->IsBinderDied());
}

TEST_F(ClientTest, ConnectedClientLivesWhileTheServiceHoldsItsCallbackObject) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    wp<NimbrelClient> weak = client;
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    client.clear();

    // Alive and answering although this process holds no reference any more.
    EXPECT_EQ(mService.sendEvent(1, E_NIMBREL_EVENT_LOAD_FINISHED, 0), -1);
    EXPECT_NE(weak.promote(), nullptr);
    EXPECT_EQ(mService.calls(1), std::vector<std::string>{"connect()"});

    ASSERT_TRUE(mService.drop(1));
    EXPECT_TRUE(waitUntil([&] { return weak.promote() == nullptr; }))
        << "the client outlived the service's hold";
    EXPECT_TRUE(mService.waitForCall(1, "disconnect()")) << "the destructor did not disconnect";
    EXPECT_EQ(mService.calls(1), (std::vector<std::string>{"connect()", "disconnect()"}));
}

TEST_F(ClientTest, ConnectedClientGoesWhenTheServiceDies) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    wp<NimbrelClient> weak = client;
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    client.clear();
    EXPECT_NE(weak.promote(), nullptr);

    mService.kill9();
    // Its destructor sends DISCONNECT to a dead object, which must not hang.
    EXPECT_TRUE(waitUntil([&] { return weak.promote() == nullptr; }))
        << "the client outlived the service";
}

TEST_F(ClientTest, ClientHeldByTheCallerDisconnectsWhenReleasedAfterTheServiceLetGo) {
    ASSERT_TRUE(mService.start());
    sp<NimbrelClient> client = new NimbrelClient();
    wp<NimbrelClient> weak = client;
    ASSERT_EQ(client->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    ASSERT_TRUE(mService.drop(1));
    // Still held here: the service's release alone must not destroy it.
    EXPECT_EQ(client->SendKeyCode(1, 1, 1, 1), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    client.clear();
    EXPECT_TRUE(waitUntil([&] { return weak.promote() == nullptr; }));
    EXPECT_TRUE(mService.waitForCall(1, "disconnect()"));
}

// A client process that ends while connected: the class-wide statics go at
// exit with the lock still usable.
NIMBREL_PEER_ROLE(connected_client_exits) {
    android::ProcessState::self()->startThreadPool();
    static sp<NimbrelClient> client = new NimbrelClient();
    if (client->connect() != E_NIMBREL_CLIENT_STATUS_CONNECTED) return 2;
    if (client->SendKeyCode(9, 9, 9, 9) != E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS) return 3;
    nimbrel_test::ready();
    if (!nimbrel_test::peerChannel().expect("exit", 10000ms)) return 4;
    return 0;
}

TEST_F(ClientTest, ConnectedClientProcessExitsCleanly) {
    ASSERT_TRUE(mService.start());
    Peer peer = Peer::spawn("connected_client_exits");
    ASSERT_TRUE(peer.waitReady());
    EXPECT_EQ(mService.calls(1),
              (std::vector<std::string>{"connect()", "SendKeyCode(9, 9, 9, 9)"}));
    ASSERT_TRUE(peer.channel().send("exit"));
    EXPECT_TRUE(peer.exitedWith(0));
}

}  // namespace
}  // namespace client_test
