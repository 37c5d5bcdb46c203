// The reference service: publishes INimbrelService, gives each connect() its
// own manager object, keeps each client's callback object until that
// client's DISCONNECT or death, and drives the browser model.
//
// Threads: calls arrive on binder pool threads. An event that a client's own
// command causes goes back to that client on the same thread, before the
// command's reply, so it reaches the waiting caller; a process may hold only
// its share of the binder threads so, and past it the event goes by courier.
// Every other delivery waits in the client's queue for a courier thread of a
// small shared set. No thread waits on a client without a deadline: one that
// does not answer a delivery within it is given up, and the thread it holds
// counts against its process's share until the answer or the death comes.
// Thread kinds: binder pool threads (calls), courier threads (deliveries,
// made as needed, ended when idle), one watch thread (the deadlines, from
// the first client on). Locks: SimService::mMutex (clients, model) and
// Couriers::mMutex (queues, shares), never one inside the other and never
// across a transaction.
#ifndef NIMBREL_SIM_SIMSERVICE_H
#define NIMBREL_SIM_SIMSERVICE_H

#include <binder/IBinder.h>
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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
// The limits of docs/reliability.md, each with its reason there.
// Clients: per process, for the whole service, and the places kept for a
// process that has none.
inline constexpr size_t kMaxClientsPerProcess = 16;
inline constexpr size_t kMaxClients = 512;
inline constexpr size_t kClientReserve = 64;
// How long a delivery may wait for the client's answer.
inline constexpr int kDeliveryDeadlineMs = 5000;
// One client's queue, and all queues together; a queue under the floor
// always takes the next delivery.
inline constexpr size_t kQueueCount = 128;
inline constexpr size_t kQueueBytes = size_t{64} * 1024;
inline constexpr size_t kQueuedBytesMax = size_t{16} * 1024 * 1024;
inline constexpr size_t kQueueFloor = size_t{8} * 1024;
// A client that keeps dropping deliveries this long is given up.
inline constexpr int kBehindMs = 5000;
// Courier threads: at most, per process, the ones only a process holding
// none may take, their stack, and how long an idle one stays.
inline constexpr size_t kCouriersMax = 64;
inline constexpr size_t kCouriersPerProcess = 4;
inline constexpr size_t kCourierReserve = 16;
inline constexpr size_t kCourierStackBytes = size_t{1024} * 1024;
inline constexpr int kCourierIdleMs = 2000;
// Binder threads that may be in a delivery to their own caller at once,
// per process, and the last of them only for a process that holds none:
// the pool's other threads stay free for calls.
inline constexpr size_t kNestedMax = 8;
inline constexpr size_t kNestedPerProcess = 2;
inline constexpr size_t kNestedReserve = 4;

// What a delivery costs a queue: its text and its place.
size_t deliveryBytes(const Delivery& delivery);

// Hands deliveries to the threads that call clients, and keeps each wait
// on a client within its deadline. Every figure is a limit above.
class Couriers {
public:
    // Called, without the lock, for a client to give up, with why.
    using GiveUp = std::function<void(int32_t id, const std::string& why)>;
    Couriers(Output& out, GiveUp giveUp);

    void add(int32_t id, pid_t pid, android::sp<INimbrelClient> callback);
    // Its queue is dropped and its memory given back; a delivery in flight
    // keeps its thread until the client answers or dies.
    void remove(int32_t id);
    // Queues a delivery; false when the client is to be given up (behind
    // past its bound), with why.
    bool post(int32_t id, const Delivery& delivery, std::string* why);
    // Sends a delivery to the caller on this thread when its process has
    // room for one more thread in a delivery; false, and nothing sent, when not.
    bool sendHere(int32_t id, pid_t pid, INimbrelClient& callback, const Delivery& delivery);

    struct Figures {
        size_t threads, busy, nested, queuedBytes;
        uint64_t dropped;
    };
    Figures figures();

private:
    struct Queue {
        int32_t id;
        pid_t pid;
        android::sp<INimbrelClient> callback;
        std::deque<Delivery> items;
        size_t bytes = 0;
        bool busy = false;    // a courier is delivering to it
        bool ready = false;   // in mReady
        bool gone = false;
        uint64_t dropped = 0;
        bool dropping = false;
        std::chrono::steady_clock::time_point droppingSince;
    };
    struct InFlight {
        int32_t id;
        std::string what;
        std::chrono::steady_clock::time_point since;
        bool overdue = false;
    };

    void courierLoop();
    void watch();
    // With mMutex held: a thread more when none is idle and one may be made.
    void startCourierLocked();
    void wakeLocked(pid_t pid);
    bool mayTakeLocked(pid_t pid) const;
    std::shared_ptr<Queue> takeLocked();
    uint64_t beginLocked(int32_t id, std::string what);

    Output& mOut;
    GiveUp mGiveUp;
    std::mutex mMutex;  // guards everything below; never held across a transaction
    std::condition_variable mWork;
    std::map<int32_t, std::shared_ptr<Queue>> mQueues;
    std::deque<std::shared_ptr<Queue>> mReady;
    std::map<pid_t, size_t> mCourierHeld;  // couriers in a delivery, per process
    std::map<pid_t, size_t> mNestedHeld;   // binder threads in a delivery, per process
    std::map<uint64_t, InFlight> mInFlight;
    uint64_t mNextToken = 0;
    size_t mThreads = 0, mIdle = 0, mBusy = 0, mNested = 0;
    size_t mQueuedBytes = 0;
    uint64_t mDropped = 0;
    bool mWatching = false;
    bool mNoThreadSaid = false;
};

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
    void refusedCall(int32_t id, uint32_t code, const std::string& why);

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
    // Why a client was given up, or empty when it was not; a given-up
    // client's manager object answers DEAD_OBJECT to all but disconnect.
    std::string givenUp(int32_t id);
    void managerGone(int32_t id);
    Couriers& couriers() { return mCouriers; }

private:
    struct Client {
        android::sp<INimbrelClient> callback;
        android::sp<android::IBinder> binder;
        pid_t pid;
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
    void forget(int32_t id, const char* reason, const std::string& why = {});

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
    std::map<int32_t, std::string> mGivenUp;  // until their manager object goes
    Couriers mCouriers;
};

// One client's manager object; every call goes to the service with the id.
class SimManager : public BnNimbrel {
public:
    SimManager(const android::sp<SimService>& service, int32_t id) : mService(service), mId(id) {}
    ~SimManager() override;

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
