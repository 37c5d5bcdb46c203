// The C++ way in: one NimbrelClient, held in an sp, with a listener of our
// own. Events arrive on binder threads, so the process starts its pool.
#include <binder/ProcessState.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "NimbrelClient.h"

using android::sp;

class PrintingListener : public NimbrelListener {
public:
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        std::printf("event %d index %d\n", evtType, index);
        std::lock_guard<std::mutex> lock(mMutex);
        if (evtType == E_NIMBREL_EVENT_LOAD_FINISHED) mLoaded = true;
        mChanged.notify_all();
        return 0;
    }

    // The class interface hands texts on as the service wrote them: the
    // picture-in-picture message is "x^y^w^h" here.
    int32_t onReceiveMessage(int32_t evtType, const char* msg) override {
        std::printf("message %d %s\n", evtType, msg);
        return 0;
    }

    bool waitLoaded() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mLoaded; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mLoaded = false;
};

int main(int argc, char** argv) {
    const char* url = argc > 1 ? argv[1] : "http://example.com/";
    android::ProcessState::self()->startThreadPool();

    sp<NimbrelClient> client = new NimbrelClient();
    sp<PrintingListener> listener = new PrintingListener();
    client->setListener(listener);

    EN_NIMBREL_CLIENT_STATUS status = client->connect();
    if (status != E_NIMBREL_CLIENT_STATUS_CONNECTED) {
        std::fprintf(stderr, "connect: %s\n", getNimbrelClientStatusString(status).c_str());
        return 3;
    }

    std::printf("LoadPage: %d\n", client->LoadPage(url, 2));
    std::printf("ShowPage: %d\n", client->ShowPage(2));
    std::printf("SendMessage: %d\n", client->SendMessage(2, "hello page"));
    std::printf("SendCommand PIP: %d\n",
                client->SendCommand(E_NIMBREL_COMMAND_PIP, "10^20^640^360"));

    char state[64] = "";
    client->SendQuery(E_NIMBREL_QUERY_STATE, sizeof state, state);
    std::printf("state: %s\n", state);

    bool loaded = listener->waitLoaded();
    std::fflush(stdout);
    return loaded ? 0 : 1;
}
