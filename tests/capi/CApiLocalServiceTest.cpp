// A service in the caller's own process: the client's callback object is
// called directly, with no parcel in between, so a missing message text
// reaches the bridge as a null pointer.
#include <binder/IServiceManager.h>

#include <string>

#include "CApiFixture.h"
#include "INimbrel.h"
#include "INimbrelService.h"
#include "NimbrelClientInterface.h"

namespace capi_test {
namespace {

using android::sp;

class QuietNimbrel : public BnNimbrel {
public:
    void disconnect() override {}
    int32_t SendKeyCode(uint32_t, uint32_t, uint32_t, int32_t) override { return 0; }
    int32_t SendMouseCode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          int32_t) override {
        return 0;
    }
    void LoadPage(const char*, int32_t) override {}
    void UnloadPage(int32_t) override {}
    void SetPageVisible(int32_t, int32_t) override {}
    void SetBrowserEnabled(int32_t, const char*) override {}
    void SetBrowserUrl(const char*) override {}
    void SendCommand(int32_t, const char*) override {}
    void SendQuery(int32_t, uint32_t, char*) override {}
    void AddEvRx() override {}
    void RemoveEvRx() override {}
};

class LocalService : public BnNimbrelService {
public:
    sp<INimbrel> connect(const sp<INimbrelClient>& client) override {
        mClient = client;
        return new QuietNimbrel();
    }
    sp<INimbrelClient> mClient;
};

std::string sTexts;

int32_t onMessage(int32_t evtType, const char* msg) {
    sTexts += std::to_string(evtType) + "[" + (msg ? msg : "(null)") + "]";
    return 3;
}

NIMBREL_PEER_ROLE(capi_local_service) {
    sp<LocalService> service = new LocalService();
    if (android::defaultServiceManager()->addService(android::String16("halvex.nimbrel"),
                                                     service) != android::NO_ERROR) {
        return 2;
    }
    Nimbrel_RegisterOnReceiveMessage(onMessage);
    if (Nimbrel_UnloadPage(0) != 0 || service->mClient == nullptr) return 3;
    const int32_t first = service->mClient->onReceiveMessage(E_NIMBREL_EVENT_PIP_ON, nullptr);
    const int32_t second = service->mClient->onReceiveMessage(8, nullptr);
    nimbrel_test::peerChannel().send(std::to_string(first) + " " + std::to_string(second) + " " +
                                     sTexts);
    return 0;
}

TEST_F(CApiTest, AMessageWithoutTextReachesTheCallbackAsEmptyText) {
    nimbrel_test::Peer peer = nimbrel_test::Peer::spawn("capi_local_service");
    EXPECT_EQ(peer.channel().recv(Millis(20000)).value_or("(none)"), "3 3 2[]8[]");
    EXPECT_TRUE(peer.exitedWith(0));
}

}  // namespace
}  // namespace capi_test
