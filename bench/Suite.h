// The benchmark suite: one object that starts the hub, the bench service and
// the floors' peers, and whose parts (latency, scale, idle, memory,
// callgrind) each add rows and targets for the one report at the end.
#pragma once

#include <binder/IBinder.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelClient.h"
#include "Options.h"
#include "Placement.h"
#include "SuiteHelpers.h"
#include "Target.h"

namespace nimbrel_bench {

// One line of the table.
struct Row {
    Row(std::string g, std::string n) : group(std::move(g)), name(std::move(n)) {}
    std::string group;
    std::string name;
    std::string placement = "-";  // where the processes ran, for latency figures
    double medianUs = kNone;
    double p99Us = kNone;
    double callsPerSecond = kNone;
    // The median over the floors' medians taken in the same placement.
    double toFloor1 = kNone;
    double toFloor2 = kNone;
    double value = kNone;
    std::string unit;
    double ratio = kNone;
    std::string against;
};

// The latency cases. Code finds a case by its id; the display text is only
// what the table prints.
enum class CaseId {
    Floor1Hop,
    Floor2Hop,
    DBusCall,
    EmptyTransaction,
    Transaction64,
    TransactionWithBinder,
    NestedCallback,
    KeptCallback,
    BareKeyEvent,
    BareQuery,
    CSendKeyCode,
    ClassSendKeyCode,
    CSendQuery,
    CLaunchBrowser,
};

struct Case {
    Case(CaseId i, std::string g, std::string n, std::function<bool()> f,
         std::optional<CaseId> b)
        : id(i), group(std::move(g)), name(std::move(n)), call(std::move(f)), bare(b) {}
    CaseId id;
    std::string group;
    std::string name;
    std::function<bool()> call;
    std::optional<CaseId> bare;  // the case whose ratio this one is set against, if any
    std::array<std::vector<int64_t>, 3> samples;  // by index(Placement)
    bool failed = false;
    std::array<double, 3> ratio = {kNone, kNone, kNone};  // against `bare` in turns
};

class Suite {
public:
    explicit Suite(const Options& options) : mOpt(options) {}
    ~Suite() { stop(); }
    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;

    bool start();
    void runLatency();   // Latency.cpp
    void runScale();     // Scale.cpp
    void runIdle();      // Scale.cpp
    void runMemory();    // Probes.cpp
    void runCallgrind(); // Probes.cpp
    void runView();      // View.cpp
    void runDriver();    // Driver.cpp
    void runParcels();   // Parcels.cpp
    void runDriverGuest(const std::string& arch);  // Driver.cpp: one guest of the driver part
    void report();       // Report.cpp

private:
    struct Sampled {
        double medianUs = kNone;
        double toFloor = kNone;  // the median over the 2-hop floor's, sampled in turns
    };

    void stop();
    bool startDBus();
    void buildCases();  // Cases.cpp
    Case* find(CaseId id);
    double caseMedian(CaseId id, Placement p);  // kNone when the case failed
    // Binds the suite's processes as `p` says (Suite.cpp).
    void place(Placement p);
    int hubProcessesWithThreads();
    Sampled againstFloor(int calls);
    // The median of `a` over that of `b`, sampled call for call in turns.
    double pairedRatio(const Case& a, const Case& b);
    double relayScale(int clients);
    // Calls per second of `clients` load clients together, each process on
    // a core of its own when `ownCores` (Scale.cpp).
    double loadScale(int clients, bool ownCores);
    bool callgrindRun(const std::string& what, int count, long* total, long* transport);

    Options mOpt;
    std::string mDir;
    pid_t mHub = -1;
    pid_t mService = -1;
    pid_t mDBusDaemon = -1;
    pid_t mDBusServer = -1;
    std::vector<pid_t> mFloorPeers;
    std::vector<pid_t> mIdle;
    std::vector<int> mCpus;       // those the suite may use
    std::vector<pid_t> mPlaced;   // this process first, then its long-lived peers
    int mFloor1 = -1;
    int mFloor2 = -1;

    android::sp<android::IBinder> mEcho;
    android::sp<android::IBinder> mControl;
    android::sp<android::IBinder> mManager;  // bare manager binder of a raw connection
    android::sp<NimbrelClient> mClassClient;
    android::sp<android::IBinder> mLocalObject;
    android::sp<android::IBinder> mCallback;
    std::function<bool()> mDBus;
    std::string mDBusWhyNot;

    std::vector<Case> mCases;
    std::vector<Row> mRows;
    std::vector<Target> mTargets;
    std::vector<std::string> mNotes;
    long mHubRssIdle0 = -1;
    long mHubRssIdleMax = -1;
    int mIdleMax = 0;
};

}  // namespace nimbrel_bench
