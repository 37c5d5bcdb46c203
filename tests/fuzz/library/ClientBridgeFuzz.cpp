// Fuzz target: the client side of the callbacks. Arbitrary requests to the
// shared client's BnNimbrelClient::onTransact, and arbitrary texts through
// NimbrelClient into the listener bridge and on to the C callbacks.
//
// The shared client is made the real way, through the C interface against a
// service object published in this same process (so calls are direct): that
// needs a hub, which the target starts on a private socket at its first input.
//
// Input: [mode][evt or code][rest]. Mode 0: rest is a request parcel for the
// stub (code = second byte); 1: rest is a message text; 2: an event, rest
// holds its index.
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utils/String16.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "NimbrelClientInterface.h"

using android::Parcel;
using android::sp;

namespace {

// What the C callback must see for the message under way.
std::string sExpected;
bool sChecking = false;

int32_t onMessage(int32_t, const char* msg) {
    if (msg == nullptr) __builtin_trap();
    if (sChecking && sExpected != msg) __builtin_trap();
    return static_cast<int32_t>(std::strlen(msg));
}

int32_t onEvent(int32_t evtType, int32_t index) { return evtType ^ index; }

// The bridge's rewriting, written out independently of split().
std::string expectedText(int32_t evtType, const std::string& text) {
    if (evtType != 2) return text;
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == '^') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    if (pieces.size() != 4) return text;
    return "{\"x\":" + pieces[0] + ",\"y\":" + pieces[1] + ",\"w\":" + pieces[2] +
           ",\"h\":" + pieces[3] + "}";
}

std::string sHubDir;
pid_t sHub = -1;

void stopHub() {
    if (sHub > 0) {
        ::kill(sHub, SIGKILL);
        ::waitpid(sHub, nullptr, 0);
    }
    if (!sHubDir.empty()) {
        ::unlink((sHubDir + "/hub").c_str());
        ::rmdir(sHubDir.c_str());
    }
}

bool startHub() {
    char dir[] = "/tmp/nimbrel-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return false;
    sHubDir = dir;
    const std::string socketPath = sHubDir + "/hub";
    ::setenv("HOSTBINDER_SOCKET", socketPath.c_str(), 1);
    sHub = ::fork();
    if (sHub < 0) return false;
    if (sHub == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(HBINDERD_PATH, HBINDERD_PATH, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::atexit(stopHub);
    for (int i = 0; i < 1000; ++i) {
        for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
            int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
            bool up =
                fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (fd >= 0) ::close(fd);
            if (up) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The shared client's callback object, connected through the C interface.
sp<INimbrelClient> sharedClient() {
    static sp<nimbrel_test::LocalIdleService> service;
    if (service == nullptr) {
        if (!startHub()) std::abort();
        service = new nimbrel_test::LocalIdleService();
        if (android::defaultServiceManager()->addService(android::String16("halvex.nimbrel"),
                                                         service) != android::NO_ERROR) {
            std::abort();
        }
        Nimbrel_RegisterOnReceiveEvent(onEvent);
        Nimbrel_RegisterOnReceiveMessage(onMessage);
        if (Nimbrel_UnloadPage(0) != 0 || service->mClient == nullptr) std::abort();
    }
    return service->mClient;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel_fuzz::quietOnce("fuzz_client_bridge");
    nimbrel_fuzz::countInput();
    if (size < 2) return 0;
    const sp<INimbrelClient> client = sharedClient();
    const uint8_t mode = data[0] % 3;
    const int32_t evt = static_cast<int8_t>(data[1]) % 12;
    if (mode == 0) {
        Parcel request, reply;
        request.setData(data + 2, size - 2);
        auto* stub = static_cast<BnNimbrelClient*>(client.get());
        sChecking = false;  // the text's form is the parcel's, checked above
        (void)stub->onTransact(data[1], request, &reply, 0);
    } else if (mode == 1) {
        const std::string text(reinterpret_cast<const char*>(data + 2),
                               strnlen(reinterpret_cast<const char*>(data + 2), size - 2));
        sExpected = expectedText(evt, text);
        sChecking = true;
        const int32_t result = client->onReceiveMessage(evt, text.c_str());
        if (result != static_cast<int32_t>(sExpected.size())) __builtin_trap();
    } else {
        int32_t index = 0;
        std::memcpy(&index, data + 2, std::min<size_t>(sizeof index, size - 2));
        if (client->onReceiveEvent(evt, index) != (evt ^ index)) __builtin_trap();
    }
    return 0;
}
