// A service in the caller's own process: the client's callback object is
// called directly, with no parcel in between, so a missing message text
// reaches the bridge as a null pointer.
#include <binder/IServiceManager.h>

#include <string>

#include "CApiFixture.h"
#include "INimbrel.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "NimbrelClientInterface.h"

namespace capi_test {
namespace {

using android::sp;

std::string sTexts;

int32_t onMessage(int32_t evtType, const char* msg) {
    sTexts += std::to_string(evtType) + "[" + (msg ? msg : "(null)") + "]";
    return 3;
}

NIMBREL_PEER_ROLE(capi_local_service) {
    sp<nimbrel_test::LocalIdleService> service = new nimbrel_test::LocalIdleService();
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
