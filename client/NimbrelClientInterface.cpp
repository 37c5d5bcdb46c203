// The flat C interface: one shared NimbrelClient per process, made ready on
// demand by every command, and the listener that bridges its events and
// messages to the two registered C callbacks.
#include "NimbrelClientInterface.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#include "CallStatus.h"
#include "NimbrelClient.h"
#include "util_binder.h"
#include "util_dbg.h"
#include "util_threads.h"

using android::sp;

// Reaches the client's private disconnect, so that a dropped shared client
// leaves the service at once instead of lingering there.
struct NimbrelCInterfaceAccess {
    static void disconnect(NimbrelClient& client) { client.disconnect(); }
    // A process without a binder pool hears no death notice: a manager
    // object that a transaction found dead is the only sign it gets.
    static bool managerAlive(NimbrelClient& client) {
        return client.mNimbrel != nullptr && binderOf(client.mNimbrel)->isBinderAlive();
    }
};

namespace {

using EventCallback = int32_t (*)(int32_t, int32_t);
using MessageCallback = int32_t (*)(int32_t, const char*);

// Read and written only with s_RecursiveLock held.
sp<NimbrelClient> pNimbrel;
EventCallback pOnReceiveEvent = nullptr;
MessageCallback pOnReceiveMessage = nullptr;

const char kTag[] = "[NIMBREL]";
const char kWarnTag[] = "[WARNNING][NIMBREL]";

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
constexpr int32_t kLaunchRefused = 10;
constexpr int32_t kFlingoRunning = 13;
constexpr int32_t kHotkeysTooLong = 2;
constexpr size_t kHotkeyTextLimit = 1014;

void entering(const char* name) { debugPrintf(3, kTag, " Entering. %s\n", name); }
void leaving(const char* name) { debugPrintf(3, kTag, " Leaving. %s\n", name); }

class NimbrelClientListener : public NimbrelListener {
public:
    explicit NimbrelClientListener(const sp<NimbrelClient>& client) : mNimbrel(client) {}

    int32_t onReceiveEvent(int32_t evtType, int32_t index) override {
        debugPrintf(3, kTag, "onReceiveEvent()\n");
        RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
        int32_t result = -1;
        if (isShared() && pOnReceiveEvent != nullptr) {
            result = pOnReceiveEvent(evtType, index);
        }
        return result;
    }

    int32_t onReceiveMessage(int32_t evtType, const char* msg) override {
        debugPrintf(3, kTag, "onReceiveMessage()\n");
        RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
        if (!isShared() || pOnReceiveMessage == nullptr) {
            return -1;
        }
        // The stub hands a missing text on as null; the callback gets text.
        const std::string input(msg != nullptr ? msg : "");
        std::string output(input);
        if (evtType == E_NIMBREL_EVENT_PIP_ON) {
            std::vector<std::string> fields;
            split(input, '^', fields);
            if (fields.size() == 4) {
                output = "{\"x\":" + fields[0] + ",\"y\":" + fields[1] + ",\"w\":" + fields[2] +
                         ",\"h\":" + fields[3] + "}";
            }
        }
        return pOnReceiveMessage(evtType, output.c_str());
    }

private:
    // A delivery that was already on its way when the client was dropped
    // must not reach the callbacks any more.
    bool isShared() const { return mNimbrel == pNimbrel; }

    sp<NimbrelClient> mNimbrel;
};

// Takes the shared client away, with its listener (which would keep it alive
// and handing on deliveries) and its session at the service.
void dropSharedClient() {
    sp<NimbrelClient> old = pNimbrel;
    pNimbrel.clear();
    if (old != nullptr) {
        old->setListener(nullptr);
        NimbrelCInterfaceAccess::disconnect(*old);
    }
}

// Leaves a connected, equipped client in pNimbrel, or none and false.
bool ensureConnected() {
    // The class-wide flag alone is not enough: another client's connect()
    // clears it, and without a pool it is never set.
    if (pNimbrel != nullptr &&
        (pNimbrel->IsBinderDied() || !NimbrelCInterfaceAccess::managerAlive(*pNimbrel))) {
        dropSharedClient();
    }
    if (pNimbrel != nullptr) {
        return true;
    }
    pNimbrel = new (std::nothrow) NimbrelClient();
    if (pNimbrel == nullptr) {
        return false;
    }
    const EN_NIMBREL_CLIENT_STATUS status = pNimbrel->connect();
    if (static_cast<int32_t>(status) > 0) {
        debugPrintf(1, kWarnTag, " Connection status = %s\n\n",
                    getNimbrelClientStatusString(status).c_str());
        dropSharedClient();
        return false;
    }
    pNimbrel->setListener(sp<NimbrelListener>(new NimbrelClientListener(pNimbrel)));
    return true;
}

// The frame of every command wrapper. The client is held here for the whole
// call: a C callback run during the transaction may drop the shared client.
// A command whose transaction failed answers -1, as one with no service
// does; the query keeps its own rule (its buffer tells). A service that
// answers DEAD_OBJECT has ended this client's session: the next command
// connects anew.
template <typename Command>
int32_t runCommand(const char* name, Command command, bool transportFails = true) {
    entering(name);
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    if (!ensureConnected()) {
        return -1;
    }
    const sp<NimbrelClient> client = pNimbrel;
    nimbrel_client::takeCallStatus();
    int32_t result = static_cast<int32_t>(command(*client));
    const android::status_t status = nimbrel_client::takeCallStatus();
    if (status != android::NO_ERROR) {
        if (transportFails) result = -1;
        if (status == android::DEAD_OBJECT && pNimbrel == client) dropSharedClient();
    }
    leaving(name);
    return result;
}

int32_t launchBrowser(int x, int y, int width, int height, const char* url, int launchState) {
    if (x < 0 || x > kScreenWidth) x = 0;
    if (y < 0 || y > kScreenHeight) y = 0;
    if (width < 1 || width > kScreenWidth) width = kScreenWidth;
    if (height < 1 || height > kScreenHeight) height = kScreenHeight;
    const int flag = launchState != 0 ? 1 : 0;
    if (url == nullptr) {
        return kLaunchRefused;
    }

    char buffer[512];
    std::memset(buffer, 0, sizeof buffer);
    const int32_t queried = Nimbrel_SendQuery(E_NIMBREL_QUERY_APPNAME, sizeof buffer, buffer);
    // Without an answer we cannot tell whether something runs: launch nothing.
    if (queried == -1) {
        return -1;
    }
    if (queried == E_NIMBREL_CLIENT_CMD_STATUS_FAIL) {
        return kLaunchRefused;
    }
    buffer[sizeof buffer - 1] = '\0';
    if (std::strlen(buffer) == 6 && std::strncmp(buffer, "FLINGO", 6) == 0) {
        return kFlingoRunning;
    }
    if (buffer[0] != '\0') {
        return kLaunchRefused;
    }

    std::snprintf(buffer, sizeof buffer, "%d%s%d%s%d%s%d%s%s%s%d", x, "^", y, "^", width, "^",
                  height, "^", url, "^", flag);
    const int32_t sent = Nimbrel_SendCommand(E_NIMBREL_COMMAND_SHOW_APP, buffer);
    if (sent == E_NIMBREL_CLIENT_CMD_STATUS_FAIL) {
        return kLaunchRefused;
    }
    return sent;
}

int32_t registerHotkeys(int32_t count, const uint32_t* key) {
    char buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    for (int32_t i = 0; i < count; ++i) {
        const size_t length = std::strlen(buffer);
        if (length > kHotkeyTextLimit) {
            return kHotkeysTooLong;
        }
        const size_t room = sizeof buffer - length;
        const int written =
            std::snprintf(buffer + length, room, "%d^", static_cast<int32_t>(key[i]));
        // A key written cut short would register a code nobody asked for.
        if (written < 0 || static_cast<size_t>(written) >= room) {
            return kHotkeysTooLong;
        }
    }
    buffer[std::strlen(buffer) - 1] = '\0';
    return Nimbrel_SendCommand(E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS, buffer);
}

}  // namespace

std::vector<std::string>& split(const std::string& s, char delim,
                                std::vector<std::string>& elems) {
    std::istringstream stream(s);
    std::string piece;
    while (std::getline(stream, piece, delim)) {
        elems.push_back(piece);
    }
    return elems;
}

extern "C" {

int32_t Nimbrel_ReInit(void) {
    entering("Nimbrel_ReInit");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    dropSharedClient();
    leaving("Nimbrel_ReInit");
    return -1;
}

int32_t Nimbrel_IsServiceAvailable(void) {
    entering("Nimbrel_IsServiceAvailable");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    int32_t result = 0;
    result = NimbrelClient::IsServiceAvailable();
    leaving("Nimbrel_IsServiceAvailable");
    return result;
}

int32_t Nimbrel_RegisterOnReceiveEvent(int32_t (*onReceiveEvent)(int32_t, int32_t)) {
    entering("Nimbrel_RegisterOnReceiveEvent");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    pOnReceiveEvent = onReceiveEvent;
    leaving("Nimbrel_RegisterOnReceiveEvent");
    return 0;
}

int32_t Nimbrel_RegisterOnReceiveMessage(int32_t (*onReceiveMessage)(int32_t, const char*)) {
    entering("Nimbrel_RegisterOnReceiveMessage");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    pOnReceiveMessage = onReceiveMessage;
    leaving("Nimbrel_RegisterOnReceiveMessage");
    return 0;
}

int32_t Nimbrel_SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers, int32_t index) {
    return runCommand("Nimbrel_SendKeyCode", [&](NimbrelClient& c) {
        return c.SendKeyCode(type, keyCode, modifiers, index);
    });
}

int32_t Nimbrel_LoadPage(const char* uri, int32_t index) {
    return runCommand("Nimbrel_LoadPage", [&](NimbrelClient& c) { return c.LoadPage(uri, index); });
}

int32_t Nimbrel_UnloadPage(int32_t index) {
    return runCommand("Nimbrel_UnloadPage", [&](NimbrelClient& c) { return c.UnloadPage(index); });
}

int32_t Nimbrel_ShowPage(int32_t index) {
    return runCommand("Nimbrel_ShowPage", [&](NimbrelClient& c) { return c.ShowPage(index); });
}

int32_t Nimbrel_HidePage(int32_t index) {
    return runCommand("Nimbrel_HidePage", [&](NimbrelClient& c) { return c.HidePage(index); });
}

int32_t Nimbrel_SetBrowserEnabled(bool enable, const char* url) {
    return runCommand("Nimbrel_SetBrowserEnabled",
                      [&](NimbrelClient& c) { return c.SetBrowserEnabled(enable, url); });
}

int32_t Nimbrel_SetBrowserUrl(const char* url) {
    return runCommand("Nimbrel_SetBrowserUrl",
                      [&](NimbrelClient& c) { return c.SetBrowserUrl(url); });
}

int32_t Nimbrel_SendMessage(int32_t index, const char* msg) {
    return runCommand("Nimbrel_SendMessage",
                      [&](NimbrelClient& c) { return c.SendMessage(index, msg); });
}

int32_t Nimbrel_SendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args) {
    return runCommand("Nimbrel_SendCommand",
                      [&](NimbrelClient& c) { return c.SendCommand(cmd, args); });
}

int32_t Nimbrel_SendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* answer) {
    return runCommand(
        "Nimbrel_SendQuery", [&](NimbrelClient& c) { return c.SendQuery(query, size, answer); },
        false);
}

int32_t Nimbrel_LaunchBrowser(int x, int y, int width, int height, char* url,
                              int FlingoLaunchState) {
    entering("Nimbrel_LaunchBrowser");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const int32_t result = launchBrowser(x, y, width, height, url, FlingoLaunchState);
    leaving("Nimbrel_LaunchBrowser");
    return result;
}

int32_t Nimbrel_ExitBrowser(const char* pageContext) {
    entering("Nimbrel_ExitBrowser");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const int32_t result = Nimbrel_SendCommand(E_NIMBREL_COMMAND_CLOSE_APP, pageContext);
    leaving("Nimbrel_ExitBrowser");
    return result;
}

int32_t Nimbrel_ChangeStateTo(int state) {
    entering("Nimbrel_ChangeStateTo");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    char buffer[512];
    std::memset(buffer, 0, sizeof buffer);
    std::snprintf(buffer, sizeof buffer, "%d", state);
    const int32_t result = Nimbrel_SendCommand(E_NIMBREL_COMMAND_FLINGO_CHANGE_STATE_TO, buffer);
    leaving("Nimbrel_ChangeStateTo");
    return result;
}

int32_t Nimbrel_RegisterHotkeySet(int32_t count, uint32_t* key) {
    entering("Nimbrel_RegisterHotkeySet");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    if (count <= 0) {
        return 0;
    }
    // Keys promised but not given: refused like a null text, nothing sent.
    const int32_t result = key != nullptr ? registerHotkeys(count, key)
                                          : int32_t{E_NIMBREL_CLIENT_CMD_STATUS_FAIL};
    leaving("Nimbrel_RegisterHotkeySet");
    return result;
}

}  // extern "C"

int32_t Nimbrel_SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                              uint32_t axisRel, uint32_t modifiers, int32_t index) {
    return runCommand("Nimbrel_SendMouseCode", [&](NimbrelClient& c) {
        return c.SendMouseCode(type, btn, x, y, axisRel, modifiers, index);
    });
}
