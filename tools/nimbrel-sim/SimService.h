// The reference service: publishes INimbrelService, gives each connect() its
// own manager object, keeps each client's callback object until that
// client's DISCONNECT or death, and drives the browser model.
//
// Threads: calls arrive on binder pool threads. An event that a client's own
// command causes goes back to that client on the same thread, before the
// command's reply, so it reaches the waiting caller. Every other delivery
// goes through the client's courier thread, so a client that does not serve
// its callbacks holds up only its own queue.
#ifndef NIMBREL_SIM_SIMSERVICE_H
#define NIMBREL_SIM_SIMSERVICE_H

#include <binder/IBinder.h>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrowserModel.h"
#include "INimbrelService.h"
#include "SimOutput.h"

namespace nimbrel_sim {

inline constexpr const char* kServiceName = "halvex.nimbrel";
// Most clients one process may have connected at once: each has a thread
// here (its courier), and one process must not make thousands.
inline constexpr size_t kMaxClientsPerProcess = 16;

// Delivers to one client in order, on a thread of its own.
class Courier {
public:
    Courier(int32_t clientId, android::sp<INimbrelClient> callback, Output& out);
    // Null, with the reason, when no thread can be made for it.
    static std::shared_ptr<Courier> start(int32_t clientId, android::sp<INimbrelClient> callback,
                                          Output& out, std::string* why);
    void post(const Delivery& delivery);
    // Ends the thread after the delivery in progress; queued ones are dropped.
    void stop();

private:
    void run();

    int32_t mClientId;
    android::sp<INimbrelClient> mCallback;
    Output& mOut;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Delivery> mQueue;
    bool mStopped = false;
};

// Sends one delivery and describes it with the client's reply.
Record sendDelivery(int32_t clientId, INimbrelClient& callback, const Delivery& delivery);

class SimService : public BnNimbrelService {
public:
    SimService(Output& out, BrowserModel model);

    android::sp<INimbrel> connect(const android::sp<INimbrelClient>& nimbrelClient) override;

    // The manager objects' calls, by client id.
    void disconnect(int32_t id);
    int32_t sendKeyCode(int32_t id, uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index);
    int32_t sendMouseCode(int32_t id, uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                          uint32_t axisRel, uint32_t modifiers, int32_t index);
    void loadPage(int32_t id, const char* uri, int32_t index);
    void unloadPage(int32_t id, int32_t index);
    void setPageVisible(int32_t id, int32_t enable, int32_t index);
    void setBrowserEnabled(int32_t id, int32_t enable, const char* uri);
    void setBrowserUrl(int32_t id, const char* uri);
    void sendCommand(int32_t id, int32_t cmd, const char* args);
    void sendQuery(int32_t id, int32_t query, uint32_t size, char* answer);
    void eventRecipient(int32_t id, const char* op);
    void unknownTransaction(int32_t id, uint32_t code);

    // Sends to every connected client (the console's event and message).
    void broadcast(const Delivery& delivery);
    // The model and the clients, as one line.
    Record stateRecord();
    // The model and the clients as one JSON object (the view's /state).
    nlohmann::ordered_json stateObject();
    std::string stateJson();
    // Grows with every change of the model or of the clients.
    uint64_t stateVersion() const { return mStateVersion.load(std::memory_order_acquire); }
    size_t clientCount();

    void clientDied(const android::wp<android::IBinder>& who);

private:
    struct Client {
        android::sp<INimbrelClient> callback;
        android::sp<android::IBinder> binder;
        pid_t pid;
        std::shared_ptr<Courier> courier;
    };

    class ClientDeath : public android::IBinder::DeathRecipient {
    public:
        explicit ClientDeath(const android::wp<SimService>& service) : mService(service) {}
        void binderDied(const android::wp<android::IBinder>& who) override;

    private:
        android::wp<SimService> mService;
    };

    // Logs the call with what came of it, then sends its events.
    void finish(int32_t id, Record record, const Outcome& outcome);
    void deliver(int32_t callerId, const std::vector<Delivery>& deliveries);
    void forget(int32_t id, const char* reason);

    // Runs one step of the model with the lock held, and no longer.
    template <typename F>
    Outcome underLock(F&& step) {
        std::lock_guard<std::mutex> lock(mMutex);
        // A reader of the state may still hold the model as it was: the
        // step changes a copy then, and the reader keeps its own. Readers
        // let go under this lock, so a count of one means no read is left.
        if (mModel.use_count() > 1) mModel = std::make_shared<BrowserModel>(*mModel);
        Outcome outcome = step(*mModel);
        changed();
        return outcome;
    }
    // With mMutex held.
    void changed() { mStateVersion.fetch_add(1, std::memory_order_release); }

    Output& mOut;
    std::mutex mMutex;  // guards everything below; never held across a transaction
    // Shared with readers of the state, who render it without the lock;
    // changed only where no reader holds it.
    std::shared_ptr<BrowserModel> mModel;
    std::map<int32_t, Client> mClients;
    int32_t mNextId = 0;
    android::sp<ClientDeath> mDeath;
    std::atomic<uint64_t> mStateVersion{0};
};

// One client's manager object; every call goes to the service with the id.
class SimManager : public BnNimbrel {
public:
    SimManager(const android::sp<SimService>& service, int32_t id) : mService(service), mId(id) {}

    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;

    void disconnect() override;
    int32_t SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override;
    int32_t SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y, uint32_t axisRel,
                          uint32_t modifiers, int32_t index) override;
    void LoadPage(const char* uri, int32_t index) override;
    void UnloadPage(int32_t index) override;
    void SetPageVisible(int32_t enable, int32_t index) override;
    void SetBrowserEnabled(int32_t enable, const char* uri) override;
    void SetBrowserUrl(const char* uri) override;
    void SendCommand(int32_t cmd, const char* args) override;
    void SendQuery(int32_t query, uint32_t size, char* answer) override;
    void AddEvRx() override;
    void RemoveEvRx() override;

private:
    android::sp<SimService> mService;
    int32_t mId;
};

}  // namespace nimbrel_sim

#endif
