// Fuzz target: arbitrary requests to BnNimbrel::onTransact. Every text that
// reaches the service must be a terminated text inside the request, and the
// query buffer must hold the `size` bytes that the service is told of.
#include <binder/Parcel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "INimbrel.h"

using android::Parcel;
using android::sp;

namespace {

void touch(const char* text) {
    if (text == nullptr) __builtin_trap();  // the stub hands on only real texts
    volatile size_t length = std::strlen(text);
    (void)length;
}

class CheckingNimbrel : public BnNimbrel {
public:
    void disconnect() override {}
    int32_t SendKeyCode(uint32_t, uint32_t, uint32_t, int32_t index) override { return index; }
    int32_t SendMouseCode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          int32_t index) override {
        return index;
    }
    void LoadPage(const char* uri, int32_t) override { touch(uri); }
    void UnloadPage(int32_t) override {}
    void SetPageVisible(int32_t, int32_t) override {}
    void SetBrowserEnabled(int32_t, const char* uri) override { touch(uri); }
    void SetBrowserUrl(const char* uri) override { touch(uri); }
    void SendCommand(int32_t, const char* args) override { touch(args); }
    void SendQuery(int32_t, uint32_t size, char* answer) override {
        // The seed is a text within the buffer; then the service may fill it all.
        if (size > 0 && std::memchr(answer, '\0', size) == nullptr) __builtin_trap();
        std::memset(answer, 'q', size);
    }
    void AddEvRx() override {}
    void RemoveEvRx() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel_fuzz::quietOnce("fuzz_manager_stub");
    nimbrel_fuzz::countInput();
    static sp<CheckingNimbrel> stub = new CheckingNimbrel();
    Parcel request, reply;
    uint32_t code = 0;
    if (!nimbrel_fuzz::requestOf(data, size, &request, &code, nullptr)) return 0;
    (void)stub->onTransact(code, request, &reply, 0);
    return 0;
}
