// The service end of the host binder and library figures: an echo object, a
// browser service that answers at once (so what is measured is the path, not
// a browser), and a control object that times event delivery from here.
#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "Bench.h"
#include "INimbrelService.h"
#include "NimbrelEvent.h"

using namespace android;

namespace nimbrel_bench {

namespace {

// Calls can come in on several pool threads at once, so mLock guards both kept binders. It is held
// only to store or copy a reference, not while a callback is being called.
class Echo : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        switch (code) {
            case ECHO:
                // The whole request goes back unchanged, so a 64-byte request gets a 64-byte
                // reply.
                reply->write(data.data(), data.dataSize());
                return NO_ERROR;
            case TAKE_PARCEL: {
                // Static, so the zeroed block exists once and no call pays for filling it. The
                // reply is 64 bytes whatever the request's size.
                static const uint8_t back[kParcelReply] = {};
                reply->write(back, sizeof back);
                return NO_ERROR;
            }
            case TAKE_BINDER: {
                // Kept, as a service keeps a client's callback object, so the
                // handle is not released and made again on every call.
                sp<IBinder> b = data.readStrongBinder();
                std::lock_guard<std::mutex> lock(mLock);
                mKept = b;
                return NO_ERROR;
            }
            case CALL_BACK: {
                sp<IBinder> b = data.readStrongBinder();
                if (b == nullptr) return BAD_VALUE;
                Parcel in, out;
                // Called before mLock is taken: a callback that calls this object again would
                // otherwise block on a lock its own caller holds.
                status_t err = b->transact(IBinder::FIRST_CALL_TRANSACTION, in, &out);
                std::lock_guard<std::mutex> lock(mLock);
                // Kept even when the call failed; the caller still gets the call's own status.
                mKept = b;
                return err;
            }
            case KEEP_CALLBACK: {
                sp<IBinder> b = data.readStrongBinder();
                // A null binder is refused before the store, so an earlier callback stays in
                // place.
                if (b == nullptr) return BAD_VALUE;
                std::lock_guard<std::mutex> lock(mLock);
                mCallback = b;
                return NO_ERROR;
            }
            case CALL_KEPT: {
                // The way a service calls a client back: on the object it
                // was given once, with a call that carries none.
                sp<IBinder> b;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    // Only the copy is made under the lock. The local reference keeps the object
                    // alive for the call even if KEEP_CALLBACK replaces mCallback meanwhile.
                    b = mCallback;
                }
                if (b == nullptr) return BAD_VALUE;
                Parcel in, out;
                return b->transact(IBinder::FIRST_CALL_TRANSACTION, in, &out);
            }
            default:
                return BBinder::onTransact(code, data, reply, flags);
        }
    }

private:
    std::mutex mLock;
    sp<IBinder> mKept;
    sp<IBinder> mCallback;
};

// Every command does nothing, and those with a result return 0 at once. Only SendQuery does any
// work, as its answer has to fill the caller's buffer.
class Manager : public BnNimbrel {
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
    // No application runs (so a launch goes ahead); the state query answers
    // with a full buffer.
    void SendQuery(int32_t query, uint32_t size, char* answer) override {
        // Any other query gets an empty string if there is room for the terminator; with size 0
        // nothing is written.
        if (query != E_NIMBREL_QUERY_STATE || size == 0) {
            if (size > 0) answer[0] = '\0';
            return;
        }
        // size is at least 1 here, so size - 1 cannot wrap. A size of 512 gives 511 characters and
        // the terminator at index 511; a size of 10 gives 9 and index 9.
        size_t n = std::min<size_t>(kQueryTextLength, size - 1);
        std::memset(answer, 'q', n);
        answer[n] = '\0';
    }
    void AddEvRx() override {}
    void RemoveEvRx() override {}
};

// Clients are appended in the order they connect and are not removed, so firstClient() keeps
// giving the same one once a client has connected.
class Service : public BnNimbrelService {
public:
    sp<INimbrel> connect(const sp<INimbrelClient>& client) override {
        std::lock_guard<std::mutex> lock(mLock);
        mClients.push_back(client);
        return new Manager();
    }

    sp<INimbrelClient> firstClient() {
        std::lock_guard<std::mutex> lock(mLock);
        // Returns a reference of its own, so the caller can make its calls on the client without
        // holding mLock. Null until someone has connected.
        return mClients.empty() ? nullptr : mClients.front();
    }

private:
    std::mutex mLock;
    std::vector<sp<INimbrelClient>> mClients;
};

class Control : public BBinder {
public:
    explicit Control(const sp<Service>& service) : mService(service) {}

protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != RUN_EVENTS) return BBinder::onTransact(code, data, reply, flags);
        int32_t n = data.readInt32();
        sp<INimbrelClient> client = mService->firstClient();
        // The upper limit bounds the reply as well: 100000 samples take 400,000 bytes plus the
        // count.
        if (client == nullptr || n <= 0 || n > 100000) return BAD_VALUE;
        std::vector<int32_t> samples;
        samples.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            int64_t start = nowNanos();
            // The first event that fails ends the run. The reply is written only after the loop,
            // so no partial list of samples is sent.
            if (client->onReceiveEvent(E_NIMBREL_EVENT_PIP_OFF, i) != 0) return FAILED_TRANSACTION;
            // An int32 holds samples up to 2,147,483,647 ns, about 2.1 s.
            samples.push_back(static_cast<int32_t>(nowNanos() - start));
        }
        // The count goes first, then the samples in call order: n = 3 writes four int32 values.
        reply->writeInt32(n);
        for (int32_t v : samples) reply->writeInt32(v);
        return NO_ERROR;
    }

private:
    sp<Service> mService;
};

}  // namespace

int runBenchService() {
    sp<IServiceManager> sm = defaultServiceManager();
    sp<Service> service = new Service();
    // The pool runs before any name is published, so a client that finds a name at once also finds
    // a thread to serve it.
    ProcessState::self()->startThreadPool();
    // The names are added in this order and the first failure stops the rest.
    if (sm->addService(String16(kEchoName), new Echo()) != NO_ERROR ||
        sm->addService(String16(kControlName), new Control(service)) != NO_ERROR ||
        sm->addService(String16("halvex.nimbrel"), service) != NO_ERROR) {
        return 1;
    }
    IPCThreadState::self()->joinThreadPool();
    return 0;
}

int runBenchServiceOn(const std::string& hubSocket) {
    // Set before runBenchService makes the process's first binder call; the last argument replaces
    // an inherited value.
    setenv("HOSTBINDER_SOCKET", hubSocket.c_str(), 1);
    return runBenchService();
}

}  // namespace nimbrel_bench
