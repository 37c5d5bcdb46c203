// Events and messages from the service to the client's listener, and the
// listener's result back to the service.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ClientFixture.h"

namespace client_test {
namespace {

// Records what it receives and answers with fixed results.
class RecordingListener : public NimbrelListener {
public:
    // Has the recording service send events and messages to a connected client, then checks what
    // the client's listener received and which result went back. The fixture connects one client
    // per test; the test installs a listener before the service sends, since without one the
    // service gets -1. Callbacks run on binder pool threads, or on the thread waiting inside a
    // command, so listeners that record or block guard their state with a mutex or atomics. Later
    // tests replace a listener during its callback and call back into the client from a handler.
    RecordingListener(int32_t eventResult, int32_t messageResult)
        : mEventResult(eventResult), mMessageResult(messageResult) {}
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        add("event " + std::to_string(evtType) + " " + std::to_string(index));
        return mEventResult;
    }
    int32_t onReceiveMessage(int32_t evtType, const char* msg) override {
        // Text is quoted and a null pointer is not, so an empty message (\"\") and a missing one
        // (null) leave different records.
        add("message " + std::to_string(evtType) + " " + (msg ? "\"" + std::string(msg) + "\"" : "null"));
        return mMessageResult;
    }
    // Returns a copy taken under the lock, so the caller can compare it while a binder thread adds
    // more.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReceived;
    }

private:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReceived.push_back(s);
    }
    int32_t mEventResult, mMessageResult;
    std::mutex mMutex;
    std::vector<std::string> mReceived;
};

// Overrides only the abstract operation.
class EventOnlyListener : public NimbrelListener {
public:
    // Leaves onReceiveMessage to the base class. The 5 differs from the 0 expected for messages,
    // so the two results cannot be confused.
    int32_t onReceiveEvent(int32_t, int32_t) override { return 5; }
};

class DeliveryTest : public ClientTest {
protected:
    // The base SetUp comes first because it starts the hub through which the client finds the
    // service.
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_TRUE(mService.start());
        mClient = new NimbrelClient();
        ASSERT_EQ(mClient->connect(), E_NIMBREL_CLIENT_STATUS_CONNECTED);
    }
    sp<NimbrelClient> mClient;
};

TEST_F(DeliveryTest, WithoutAListenerTheServiceGetsMinusOne) {
    EXPECT_EQ(mService.sendEvent(1, E_NIMBREL_EVENT_LOAD_FINISHED, 2), -1);
    EXPECT_EQ(mService.sendMessage(1, E_NIMBREL_EVENT_PAGE_URL, "http://a"), -1);

    mClient->setListener(new RecordingListener(7, 8));
    EXPECT_EQ(mService.sendEvent(1, 0, 0), 7);
    // A null listener stops delivery again.
    mClient->setListener(nullptr);
    EXPECT_EQ(mService.sendEvent(1, 0, 0), -1);
}

// Events answer 7 and messages -9, so a result taken from the wrong handler, or one that loses its
// sign, shows up. The texts hold separators, quotes and outer spaces, which must arrive without
// trimming or escaping.
TEST_F(DeliveryTest, ListenerResultsAndArgumentsTravelUnchanged) {
    sp<RecordingListener> listener = new RecordingListener(7, -9);
    mClient->setListener(listener);
    EXPECT_EQ(mService.sendEvent(1, E_NIMBREL_EVENT_KEY_DISPATCHED, -4), 7);
    EXPECT_EQ(mService.sendEvent(1, 99, 2147483647), 7) << "codes outside the list pass";
    EXPECT_EQ(mService.sendMessage(1, E_NIMBREL_EVENT_PIP_ON, "10^20^640^360"), -9);
    EXPECT_EQ(mService.sendMessage(1, E_NIMBREL_EVENT_CMD_FROM_PAGE, " a b ^\\ \"q\" "), -9);
    EXPECT_EQ(mService.sendMessage(1, 3, ""), -9);
    EXPECT_EQ(listener->received(),
              (std::vector<std::string>{"event 1 -4", "event 99 2147483647",
                                        "message 2 \"10^20^640^360\"",
                                        "message 8 \" a b ^\\ \"q\" \"", "message 3 \"\""}));
}

TEST_F(DeliveryTest, ListenerWithoutOnReceiveMessageAnswersZero) {
    mClient->setListener(new EventOnlyListener());
    EXPECT_EQ(mService.sendEvent(1, 0, 0), 5);
    EXPECT_EQ(mService.sendMessage(1, E_NIMBREL_EVENT_PAGE_URL, "http://a"), 0);
}

TEST_F(DeliveryTest, MessageWithoutTextNeverReachesTheListener) {
    sp<RecordingListener> listener = new RecordingListener(0, 4);
    mClient->setListener(listener);
    // No listener result comes back at all: the transaction itself fails with BAD_VALUE, unlike
    // the -1 that a client without a listener returns.
    EXPECT_EQ(mService.sendNullMessage(1, E_NIMBREL_EVENT_PAGE_URL), std::nullopt);
    EXPECT_EQ(mService.lastReply(), "error status " + std::to_string(android::BAD_VALUE));
    EXPECT_EQ(listener->received(), std::vector<std::string>{});
    // The client goes on serving.
    EXPECT_EQ(mService.sendMessage(1, E_NIMBREL_EVENT_PAGE_URL, "u"), 4);
}

// Blocks in onReceiveEvent until released; tells when it is destroyed.
class BlockingListener : public NimbrelListener {
public:
    // The flag is shared because it must outlive the listener: the destructor sets it and the test
    // reads it afterwards.
    explicit BlockingListener(std::shared_ptr<std::atomic<bool>> destroyed)
        : mDestroyed(std::move(destroyed)) {}
    ~BlockingListener() override { *mDestroyed = true; }
    int32_t onReceiveEvent(int32_t, int32_t) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mEntered = true;
        mCv.notify_all();
        // Waiting releases mMutex, which lets entered(), returned() and release() in from the test
        // thread. The ten-second bound frees the binder thread if a failing test never calls
        // release().
        mCv.wait_for(lock, std::chrono::seconds(10), [&] { return mReleased; });
        mReturned = true;
        return 1;
    }
    bool returned() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReturned;
    }
    bool entered() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEntered;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mCv.notify_all();
    }

private:
    std::shared_ptr<std::atomic<bool>> mDestroyed;
    std::mutex mMutex;
    std::condition_variable mCv;
    bool mEntered = false;
    bool mReleased = false;
    bool mReturned = false;
};

TEST_F(DeliveryTest, ListenerReplacedDuringACallbackFinishesOnTheOldOne) {
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    // The test keeps only a raw pointer. After the replacement below, the running callback is what
    // keeps the object alive, so the pointer must not be used once release() has let that call
    // finish.
    BlockingListener* old = new BlockingListener(destroyed);
    mClient->setListener(old);

    // Posted rather than sent, because this thread must stay free to replace and release the
    // listener; awaitResult() collects the answer later.
    ASSERT_TRUE(mService.postEvent(1, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return old->entered(); })) << "the callback did not arrive";
    // Replaced from this thread while the binder thread is inside the old one.
    mClient->setListener(new RecordingListener(2, 2));
    EXPECT_FALSE(old->returned()) << "setListener waited for the running callback";
    EXPECT_FALSE(*destroyed) << "the running call lost its listener";
    old->release();
    EXPECT_EQ(mService.awaitResult(), 1);
    // Polled, since the binder thread may drop the last reference only after the service already
    // has its result.
    EXPECT_TRUE(waitUntil([&] { return destroyed->load(); }))
        << "the old listener was not destroyed after its call";
    EXPECT_EQ(mService.sendEvent(1, 0, 0), 2);
}

// Calls a command on its own client from inside each handler.
class ReenteringListener : public NimbrelListener {
public:
    explicit ReenteringListener(const sp<NimbrelClient>& client) : mClient(client) {}
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        mThread = std::this_thread::get_id();
        sp<NimbrelClient> client = mClient.promote();
        // A value of its own, so a client that is already gone cannot be mistaken for a command
        // status added to 40.
        if (client == nullptr) return -100;
        std::string text = "from-listener " + std::to_string(evtType) + " " + std::to_string(index);
        // SUCCESS is 0, so the service sees exactly 40 when the nested command worked and another
        // number when it did not.
        return 40 + client->SendCommand(E_NIMBREL_COMMAND_PIP, text.c_str());
    }
    std::thread::id thread() const { return mThread; }

private:
    // Weak: the client holds its listener.
    wp<NimbrelClient> mClient;
    // Written on the thread that runs the callback and read by the test thread.
    std::atomic<std::thread::id> mThread{};
};

TEST_F(DeliveryTest, ListenerMayCallACommandOnItsOwnClient) {
    sp<ReenteringListener> listener = new ReenteringListener(mClient);
    mClient->setListener(listener);
    EXPECT_EQ(mService.sendEvent(1, 3, 4), 40);
    // The record still starts with connect() because nothing has cleared it since SetUp.
    EXPECT_EQ(mService.calls(1), (std::vector<std::string>{
                                     "connect()", "SendCommand(7, \"from-listener 3 4\")"}));
}

TEST_F(DeliveryTest, CallbackDuringTheClientsCommandRunsOnTheWaitingThread) {
    sp<ReenteringListener> listener = new ReenteringListener(mClient);
    mClient->setListener(listener);
    // Makes the service send event (3, 4) back while it is still handling SendKeyCode. The clear()
    // that follows removes the connect() record but must leave this arming in place.
    ASSERT_TRUE(mService.arm("SendKeyCode", 3, 4));
    ASSERT_TRUE(mService.clear());

    // The command holds the library lock across its call; a callback served
    // on any other thread would wait for it forever.
    std::packaged_task<EN_NIMBREL_CLIENT_CMD_STATUS()> task(
        [&] { return mClient->SendKeyCode(1, 2, 3, 4); });
    auto result = task.get_future();
    std::thread caller(std::move(task));
    std::thread::id callerId = caller.get_id();
    bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before join(), which would otherwise wait forever for a deadlocked command.
    if (!finished) mService.kill9();  // frees the stuck caller
    caller.join();
    ASSERT_TRUE(finished) << "the command and its callback deadlocked";

    EXPECT_EQ(result.get(), E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS);
    // Binder serves a nested call on the thread that waits for the reply. That thread already owns
    // the recursive library lock, so the listener's own command can take it again.
    EXPECT_EQ(listener->thread(), callerId);
    // The order shows the nesting: the command arrives, the listener's command arrives inside it,
    // and only then does the callback return its 40.
    EXPECT_EQ(mService.calls(1),
              (std::vector<std::string>{"SendKeyCode(1, 2, 3, 4)",
                                        "SendCommand(7, \"from-listener 3 4\")",
                                        "onReceiveEvent(3, 4) = 40"}));
}

}  // namespace
}  // namespace client_test
