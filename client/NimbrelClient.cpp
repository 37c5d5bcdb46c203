#include "util_threads.h"

// Defined first in this unit, so that it is constructed before the class-wide
// statics defined after it.
RecursiveMutex s_RecursiveLock;

#include "NimbrelClient.h"

#include <unistd.h>
#include <utils/String16.h>

#include <algorithm>
#include <cstring>

#include "util_binder.h"
#include "util_dbg.h"

using android::IBinder;
using android::IPCThreadState;
using android::IServiceManager;
using android::sp;
using android::String16;
using android::wp;

namespace {

const char* const kServiceName = "halvex.nimbrel";
const uint32_t kLookupRetries = 2;
const useconds_t kLookupSleepUs = 500000;

// The longest text a command sends: what one transaction carries on a set,
// the bound of the query stub too. A longer text would be dropped on the way
// and reported as sent, so it is refused before anything goes out.
constexpr size_t kMaxTextLength = BnNimbrel::kMaxQuerySize;

bool fits(const char* text) { return strnlen(text, kMaxTextLength + 1) <= kMaxTextLength; }

// Set at unload once the class-wide references are released; trivially
// destructible, so a late death notice can still read it.
bool sClassStateReleased = false;

}  // namespace

// Destroyed in reverse order at unload: the notifier first, so that its
// destructor still finds the service reference and the lock.
sp<INimbrelService> NimbrelClient::mNimbrelService;
sp<NimbrelClient::DeathNotifier> NimbrelClient::mDeathNotifier;
bool NimbrelClient::mIsBinderDied = false;

std::string getNimbrelClientStatusString(EN_NIMBREL_CLIENT_STATUS status) {
    static const char* const kTexts[] = {"Connected", "Not connected", "No service",
                                         "Connect fail"};
    // Compared as unsigned, so negative values fall outside the table too.
    unsigned value = static_cast<unsigned>(status);
    if (value < sizeof kTexts / sizeof kTexts[0]) return kTexts[value];
    return std::string();
}

// ---- NimbrelListener ----

NimbrelListener::NimbrelListener() {}

int32_t NimbrelListener::onReceiveMessage(int32_t /*evtType*/, const char* /*msg*/) { return 0; }

NimbrelListener::~NimbrelListener() {}

// ---- discovery and liveness ----

const sp<INimbrelService>& NimbrelClient::getNimbrelService() {
    debugPrintf(2, "[NIMBREL]", "getNimbrelService\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    // A service found dead by a transaction is looked up again, even when no
    // pool thread ran its death notice.
    if (mNimbrelService != nullptr && !binderOf(mNimbrelService)->isBinderAlive()) {
        mNimbrelService.clear();
    }
    if (mNimbrelService != nullptr) return mNimbrelService;

    // Binder threads may still deliver a death notice while the statics are
    // destroyed at unload. This object, made after them, goes before them:
    // it releases them under the lock, notifier first, and later notices
    // leave them alone.
    struct ClassStateRelease {
        ~ClassStateRelease() {
            RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
            mDeathNotifier.clear();
            mNimbrelService.clear();
            sClassStateReleased = true;
        }
    };
    static ClassStateRelease sRelease;

    sp<IServiceManager> sm = android::defaultServiceManager();
    sp<IBinder> binder;
    for (uint32_t retry = 0;; ++retry) {
        // Without a service manager the look-up simply finds nothing.
        binder = sm != nullptr ? sm->getService(String16(kServiceName)) : nullptr;
        if (binder != nullptr || retry >= kLookupRetries) break;
        debugPrintf(1, "[WARNNING][NIMBREL]", "NimbrelService not published, waiting...\n");
        usleep(kLookupSleepUs);
    }

    if (binder != nullptr) {
        // One recipient for the life of the process, linked to each service found.
        if (mDeathNotifier == nullptr) mDeathNotifier = new DeathNotifier();
        binder->linkToDeath(mDeathNotifier, nullptr, 0);
        mNimbrelService = android::interface_cast<INimbrelService>(binder);
    }
    if (mNimbrelService == nullptr) {
        debugPrintf(1, "[ERROR][NIMBREL]", "Can't get halvex.nimbrel service!\n");
    }
    return mNimbrelService;
}

int32_t NimbrelClient::IsServiceAvailable() {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    sp<IServiceManager> sm = android::defaultServiceManager();
    if (sm == nullptr) return 0;
    return sm->checkService(String16(kServiceName)) != nullptr ? 1 : 0;
}

bool NimbrelClient::IsBinderDied() {
    debugPrintf(2, "[NIMBREL]", "IsBinderDied\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return mIsBinderDied;
}

void NimbrelClient::binderDied(const wp<IBinder>& /*who*/) {
    // A dead manager object is noticed through the service's death instead.
    debugPrintf(2, "[NIMBREL]", "Nimbrel died!\n");
}

NimbrelClient::DeathNotifier::DeathNotifier() {}

void NimbrelClient::DeathNotifier::binderDied(const wp<IBinder>& who) {
    debugPrintf(2, "[NIMBREL]", "INimbrelService died!\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    if (sClassStateReleased) return;
    // A late notice of an earlier service leaves its successor, found since,
    // in place, and the clients connected to it healthy.
    if (mNimbrelService != nullptr && binderOf(mNimbrelService).get() != who.unsafe_get()) return;
    mNimbrelService.clear();
    mIsBinderDied = true;
}

NimbrelClient::DeathNotifier::~DeathNotifier() {
    debugPrintf(2, "[NIMBREL]", "DeathNotifier::~DeathNotifier");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    if (mNimbrelService != nullptr) {
        binderOf(mNimbrelService)->unlinkToDeath(this, nullptr, 0, nullptr);
    }
}

// ---- lifecycle ----

NimbrelClient::NimbrelClient() { debugPrintf(2, "[NIMBREL]", "constructor\n\n"); }

NimbrelClient::~NimbrelClient() {
    debugPrintf(2, "[NIMBREL]", "destructor\n\n");
    {
        RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
        disconnect();
        // The reference releases must reach the hub before this object is gone.
        IPCThreadState::self()->flushCommands();
    }
    mListener.clear();
    mNimbrel.clear();
}

EN_NIMBREL_CLIENT_STATUS NimbrelClient::connect() {
    debugPrintf(2, "[NIMBREL]", "connect\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    mIsBinderDied = false;
    if (mNimbrel != nullptr) return E_NIMBREL_CLIENT_STATUS_CONNECTED;

    sp<INimbrelService> service = getNimbrelService();
    if (service == nullptr) return E_NIMBREL_CLIENT_STATUS_NO_SERVICE;

    mNimbrel = service->connect(sp<INimbrelClient>(this));
    if (mNimbrel == nullptr && !binderOf(service)->isBinderAlive()) {
        // The service we kept had died unnoticed: this call found out, so
        // one fresh look-up finds its successor.
        service = getNimbrelService();
        if (service == nullptr) return E_NIMBREL_CLIENT_STATUS_NO_SERVICE;
        mNimbrel = service->connect(sp<INimbrelClient>(this));
    }
    if (mNimbrel == nullptr) return E_NIMBREL_CLIENT_STATUS_CONNECT_FAIL;

    binderOf(mNimbrel)->linkToDeath(sp<IBinder::DeathRecipient>(this), nullptr, 0);
    return E_NIMBREL_CLIENT_STATUS_CONNECTED;
}

EN_NIMBREL_CLIENT_STATUS NimbrelClient::getStatus() {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return mNimbrel == nullptr ? E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED
                               : E_NIMBREL_CLIENT_STATUS_CONNECTED;
}

void NimbrelClient::disconnect() {
    debugPrintf(2, "[NIMBREL]", "disconnect\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr) return;
    nimbrel->disconnect();
    binderOf(nimbrel)->unlinkToDeath(wp<IBinder::DeathRecipient>(this), nullptr, 0, nullptr);
    mNimbrel.clear();
}

void NimbrelClient::setListener(const sp<NimbrelListener>& listener) {
    debugPrintf(2, "[NIMBREL]", "setListener\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    mListener = listener;
}

// ---- commands ----

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SendKeyCode(uint32_t type, uint32_t keyCode,
                                                        uint32_t modifiers, int32_t index) {
    debugPrintf(2, "[NIMBREL]", "SendKeyCode()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    // Held for the call: a callback run while it waits may drop this client
    // from the C interface, which disconnects it (so in every command).
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SendKeyCode(type, keyCode, modifiers, index);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SendMouseCode(uint32_t type, uint32_t btn, uint32_t x,
                                                          uint32_t y, uint32_t axisRel,
                                                          uint32_t modifiers, int32_t index) {
    debugPrintf(2, "[NIMBREL]", "SendMouseCode()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SendMouseCode(type, btn, x, y, axisRel, modifiers, index);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::LoadPage(const char* uri, int32_t index) {
    debugPrintf(2, "[NIMBREL]", "LoadPage()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || uri == nullptr || !fits(uri)) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->LoadPage(uri, index);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::UnloadPage(int32_t index) {
    debugPrintf(2, "[NIMBREL]", "UnloadPage()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->UnloadPage(index);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SetPageVisible(int32_t enable, int32_t index) {
    debugPrintf(2, "[NIMBREL]", "SetPageVisible()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SetPageVisible(enable, index);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::ShowPage(int32_t index) {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return SetPageVisible(1, index);
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::HidePage(int32_t index) {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return SetPageVisible(0, index);
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SetBrowserEnabled(bool enable, const char* uri) {
    debugPrintf(2, "[NIMBREL]", "SetBrowserEnabled()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || uri == nullptr || !fits(uri)) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SetBrowserEnabled(enable ? 1 : 0, uri);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SetBrowserUrl(const char* uri) {
    debugPrintf(2, "[NIMBREL]", "SetBrowserUrl()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || uri == nullptr || !fits(uri)) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SetBrowserUrl(uri);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SendMessage(int32_t index, const char* msg) {
    debugPrintf(2, "[NIMBREL]", "SendCommand()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    // A null text is refused like a null address: the proxy would write it
    // out of nothing.
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || msg == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    // Composed without the process's locale: a service reads plain digits.
    const std::string text = std::to_string(index) + "^" + msg;
    if (!fits(text.c_str())) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SendCommand(E_NIMBREL_COMMAND_TO_PAGE, text.c_str());
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SendCommand(EN_NIMBREL_COMMAND_TYPE cmd,
                                                        const char* args) {
    debugPrintf(2, "[NIMBREL]", "SendCommand()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || args == nullptr || !fits(args)) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    nimbrel->SendCommand(static_cast<int32_t>(cmd), args);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

EN_NIMBREL_CLIENT_CMD_STATUS NimbrelClient::SendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size,
                                                      char* answer) {
    debugPrintf(2, "[NIMBREL]", "SendQuery()\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel == nullptr || answer == nullptr) return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    // Only the seed travels, up to its NUL within `size` bytes.
    if (strnlen(answer, std::min<size_t>(size, kMaxTextLength + 1)) > kMaxTextLength) {
        return E_NIMBREL_CLIENT_CMD_STATUS_FAIL;
    }
    nimbrel->SendQuery(static_cast<int32_t>(query), size, answer);
    return E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS;
}

void NimbrelClient::AddEvRx() {
    debugPrintf(2, "[NIMBREL]", "AddEvRx\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel != nullptr) nimbrel->AddEvRx();
}

void NimbrelClient::RemoveEvRx() {
    debugPrintf(2, "[NIMBREL]", "RemoveEvRx\n\n");
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    const sp<INimbrel> nimbrel = mNimbrel;
    if (nimbrel != nullptr) nimbrel->RemoveEvRx();
}
