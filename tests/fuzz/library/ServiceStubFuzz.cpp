// Fuzz target: arbitrary requests to BnNimbrelService::onTransact, with or
// without a real callback object where connect() expects one.
#include <binder/Parcel.h>

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"

using android::Parcel;
using android::sp;

namespace {

// Hands out a manager object, or none every other time.
class CheckingService : public BnNimbrelService {
public:
    sp<INimbrel> connect(const sp<INimbrelClient>& client) override {
        if (client != nullptr) (void)client->onReceiveEvent(0, 0);
        return (++mConnects % 2) != 0 ? sp<INimbrel>(new nimbrel_test::IdleNimbrel()) : nullptr;
    }

private:
    unsigned mConnects = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel_fuzz::quietOnce("fuzz_service_stub");
    nimbrel_fuzz::countInput();
    static sp<CheckingService> stub = new CheckingService();
    static sp<android::IBinder> callback = new nimbrel_test::QuietClient();
    Parcel request, reply;
    uint32_t code = 0;
    if (!nimbrel_fuzz::requestOf(data, size, &request, &code, callback)) return 0;
    (void)stub->onTransact(code, request, &reply, 0);
    return 0;
}
