// Uses the class interface of an installed libNimbrel: its own client and
// listener, the binder headers, and an exported C++ function.
#include <binder/ProcessState.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NimbrelClient.h"
#include "NimbrelClientInterface.h"

// The installed host binder's headers, not the platform's that Debian puts
// beside libutils' under /usr/include/android.
#ifndef HOSTBINDER_EXPORT
#error "<binder/...> found the platform's binder headers before the host binder's"
#endif

namespace {

class Listener : public NimbrelListener {
public:
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        std::printf("event %d %d\n", evtType, index);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* url = argc > 1 ? argv[1] : "http://example.com/";
    android::sp<NimbrelClient> client = new NimbrelClient();
    client->setListener(new Listener());
    std::printf("connect %s\n", getNimbrelClientStatusString(client->connect()).c_str());
    std::printf("load %d\n", client->LoadPage(url, 8));

    char state[16] = "";
    client->SendQuery(E_NIMBREL_QUERY_STATE, sizeof state, state);
    std::printf("state %s\n", state);

    std::vector<std::string> pieces;
    std::printf("split %zu\n", split("10^20^640^360", '^', pieces).size());
    std::fflush(stdout);
    return 0;
}
