/*
 * Runs the two processes of a soak: a service that calls its clients back without pause, and a
 * client whose worker threads keep sending commands. The service numbers its callbacks; the
 * client's callback checks the number, records it and answers with it, and the service logs the
 * reply. Shared counts live in heap objects that are never destroyed, because binder and detached
 * threads may still use them at exit. Requests come as lines on the peer channel. A client's
 * "stop" joins the workers, removes the callbacks and writes the records, in that order.
 */
#include "SoakPeers.h"

#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <utils/String16.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "MultiProcess.h"
#include "NimbrelClientInterface.h"

using android::sp;
using android::String16;

namespace soak {

// The text carries its own seq, so the receiver can rebuild it and compare. The tail varies the
// length by 0 to 63 characters: seq 130 gives "130^page^xx", since 130 % 64 is 2. A negative seq
// would turn into a huge count.
std::string messageSent(int32_t evtType, int32_t seq) {
    if (evtType == E_NIMBREL_EVENT_PIP_ON) return std::to_string(seq) + "^20^640^360";
    return std::to_string(seq) + "^page^" + std::string(seq % 64, 'x');
}

// The text expected at the C callback. A PIP_ON message arrives as JSON: "12^20^640^360" is seen
// as {"x":12,"y":20,"w":640,"h":360}. Other types arrive as sent.
std::string messageSeen(int32_t evtType, int32_t seq) {
    if (evtType == E_NIMBREL_EVENT_PIP_ON) {
        return "{\"x\":" + std::to_string(seq) + ",\"y\":20,\"w\":640,\"h\":360}";
    }
    return messageSent(evtType, seq);
}

// The clock is common to the processes of one machine, so times taken in different peers can be
// compared, and setting the wall clock does not move it.
int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, which would overflow where tv_sec has 32 bits.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A value stays -1 if the file cannot be read or has no such line.
void processUsage(long* rssKb, long* threads) {
    *rssKb = -1;
    *threads = -1;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind from position 0 matches at the start of the line alone. 6 and 8 are the label
        // lengths; atol skips the blanks and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) *rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) *threads = std::atol(line.c_str() + 8);
    }
}

namespace {

// A file that cannot be opened reads as an empty string, so the readers below return no records
// instead of failing.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes whole records and drops a tail cut short, as a killed writer may leave: 10 bytes of
// int32_t give two values. T must be trivially copyable and laid out as in the process that wrote
// it.
template <typename T>
std::vector<T> records(const std::string& path) {
    const std::string bytes = readAll(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

std::vector<AckRecord> readAcks(const std::string& path) { return records<AckRecord>(path); }
std::vector<int32_t> readSeqs(const std::string& path) { return records<int32_t>(path); }
std::vector<Interval> readIntervals(const std::string& path) { return records<Interval>(path); }

// Replaces an existing file. If the open fails, the stream is already in a failed state, the write
// does nothing and the result is false.
bool writeBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// ---- The service ----

namespace {

// What this service saw of one client process, by the pid the binder gave.
struct ClientRecord {
    // Atomic because binder threads and senders count here without holding ServiceState's mutex.
    std::atomic<long> sessions{0}, commands{0}, delivered{0}, refused{0};
};

// Senders work on copies of this. The strong reference keeps the callback usable after a
// disconnect, and the record pointer stays good because records are not erased.
struct Session {
    sp<INimbrelClient> callback;
    pid_t pid;
    ClientRecord* record;
};

// A sender's callback under way: since when, and to which client process.
struct Sending {
    std::atomic<int64_t> sinceNs{0};  // 0 between callbacks
    std::atomic<pid_t> pid{0};
};
constexpr int kMaxSenders = 8;

// mMutex guards the two maps and the connect count. The atomics are bumped on the command and
// callback paths without it.
class ServiceState {
public:
    int add(const sp<INimbrelClient>& callback, pid_t pid, ClientRecord** record) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Ids count up from 1 and are not reused, so connected() cannot take a later session for
        // the one asked about.
        int id = ++mConnects;
        *record = recordLocked(pid);
        mClients[id] = {callback, pid, *record};
        ++(*record)->sessions;
        return id;
    }
    void remove(int id) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mClients.find(id);
        // A repeated disconnect ends here and does not lower the session count twice.
        if (it == mClients.end()) return;
        --it->second.record->sessions;
        mClients.erase(it);
    }
    // Returns a copy so that callbacks run without the mutex. If it were held, a connect or
    // disconnect would have to wait for some other client's callback to end.
    std::vector<std::pair<int, Session>> clients() {
        std::lock_guard<std::mutex> lock(mMutex);
        return {mClients.begin(), mClients.end()};
    }
    // "who", the longest callback under way (its client's pid and ms, or 0 0),
    // and per client process: pid, sessions open, commands served, callbacks
    // it answered, callbacks it refused.
    std::string who() {
        // Taken before the slots are read: a callback that starts later gives a negative age and
        // is passed over.
        const int64_t now = nowNs();
        long longestPid = 0;
        int64_t longestNs = 0;
        for (const Sending& s : sending) {
            const int64_t since = s.sinceNs.load();
            if (since != 0 && now - since > longestNs) {
                longestNs = now - since;
                longestPid = s.pid.load();
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        std::ostringstream out;
        // For example, "who 812 40 812 1 300 250 2": a callback to process 812 has run for 40 ms;
        // that process has 1 session open, sent 300 commands, answered 250 callbacks and refused
        // 2.
        out << "who " << longestPid << ' ' << longestNs / 1000000;
        for (auto& [pid, r] : mRecords) {
            out << ' ' << pid << ' ' << r->sessions.load() << ' ' << r->commands.load() << ' '
                << r->delivered.load() << ' ' << r->refused.load();
        }
        return out.str();
    }
    bool connected(int id) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClients.count(id) > 0;
    }
    std::string stats() {
        std::lock_guard<std::mutex> lock(mMutex);
        const int64_t first = firstCommandNs.load();
        // Milliseconds from publication to the first command: published at 5.00 s and first used
        // at 5.25 s gives 250. It is -1 until a command has come.
        const long recoveryMs = first == 0 ? -1 : static_cast<long>((first - publishNs) / 1000000);
        std::ostringstream out;
        out << "stats " << mConnects << ' ' << commands.load() << ' ' << recoveryMs << ' '
            << delivered.load() << ' ' << refused.load() << ' ' << lost.load() << ' '
            << mClients.size();
        return out.str();
    }
    void command() {
        // fetch_add returns the old count, so a single thread sees 0 and sets the time, however
        // many first commands arrive together.
        if (commands.fetch_add(1) == 0) firstCommandNs = nowNs();
    }

    // Needs no atomic: the service role writes it before it publishes the service, so before a
    // client can reach stats or commands.
    int64_t publishNs = 0;
    std::array<Sending, kMaxSenders> sending;
    std::atomic<long> commands{0};
    std::atomic<int64_t> firstCommandNs{0};
    std::atomic<long> delivered{0}, refused{0}, lost{0};

private:
    // The caller holds mMutex. A process that connects again gets the record it had, so its counts
    // run on across its sessions.
    ClientRecord* recordLocked(pid_t pid) {
        auto& slot = mRecords[pid];
        if (slot == nullptr) slot = std::make_unique<ClientRecord>();
        return slot.get();
    }

    std::mutex mMutex;
    int mConnects = 0;
    std::map<int, Session> mClients;
    // Never erased: a session's record outlives it.
    std::map<pid_t, std::unique_ptr<ClientRecord>> mRecords;
};

ServiceState& serviceState() {
    static ServiceState* sState = new ServiceState();  // outlives the binder threads
    return *sState;
}

class SoakNimbrel : public BnNimbrel {
public:
    SoakNimbrel(int id, ClientRecord* record) : mId(id), mRecord(record) {}
    void disconnect() override { serviceState().remove(mId); }
    int32_t SendKeyCode(uint32_t, uint32_t, uint32_t, int32_t) override { return hit(); }
    int32_t SendMouseCode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          int32_t) override {
        return hit();
    }
    void LoadPage(const char*, int32_t) override { hit(); }
    void UnloadPage(int32_t) override { hit(); }
    void SetPageVisible(int32_t, int32_t) override { hit(); }
    void SetBrowserEnabled(int32_t, const char*) override { hit(); }
    void SetBrowserUrl(const char*) override { hit(); }
    void SendCommand(int32_t, const char*) override { hit(); }
    // No application runs: the answer stays the (empty) seed.
    void SendQuery(int32_t, uint32_t, char*) override { hit(); }
    void AddEvRx() override {}
    void RemoveEvRx() override {}

private:
    // Runs on binder threads. Commands are counted and do nothing more, so the soak loads the
    // library and the binder rather than this service.
    int32_t hit() {
        serviceState().command();
        ++mRecord->commands;
        return 0;
    }
    int mId;
    ClientRecord* mRecord;  // of the process that connected, which sends the commands
};

class SoakNimbrelService : public BnNimbrelService {
public:
    sp<INimbrel> connect(const sp<INimbrelClient>& callback) override {
        if (callback == nullptr) return nullptr;
        ClientRecord* record = nullptr;
        // The calling pid is known while the transaction runs, so it is read here and kept with
        // the session for the per-process counts.
        const int id =
            serviceState().add(callback, android::IPCThreadState::self()->getCallingPid(), &record);
        return new SoakNimbrel(id, record);
    }
};

const int32_t kEventTypes[] = {E_NIMBREL_EVENT_LOAD_FINISHED, E_NIMBREL_EVENT_KEY_DISPATCHED,
                               E_NIMBREL_EVENT_PAGE_URL};
const int32_t kMessageTypes[] = {E_NIMBREL_EVENT_PIP_ON, E_NIMBREL_EVENT_CMD_FROM_PAGE};

std::atomic<int> sSending{0};

// Each round copies the client table and calls its sessions one after another, waiting for each
// reply, so a slow client delays the rest of this sender's round. stop is looked at between
// rounds, not within one.
void sendLoop(int incarnation, int ackFd, int slot, const std::atomic<bool>& stop) {
    static std::atomic<int32_t> sNext{0};
    ServiceState& state = serviceState();
    Sending& sending = state.sending[static_cast<size_t>(slot)];
    ++sSending;
    while (!stop) {
        auto clients = state.clients();
        if (clients.empty()) {
            // Idle until someone connects; the peer is killed, never joined.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (auto& [id, session] : clients) {
            const sp<INimbrelClient>& callback = session.callback;
            // Shared by the sender threads, so no two of them use the same number.
            const int32_t n = ++sNext;
            // The incarnation sits above the counter, which keeps a restarted service's numbers
            // apart from its predecessor's as long as n fits in kSeqShift bits.
            const int32_t seq = (incarnation << kSeqShift) + n;
            int32_t reply;
            // Stored before the time: who() loads the time first, so a start it sees already has
            // its pid in place.
            sending.pid = session.pid;
            sending.sinceNs = nowNs();
            // Odd n are events, even n messages, and both reach their whole table: n = 1, 3, 5
            // picks events 1, 0, 2, and n = 2, 4 picks messages 1, 0.
            if (n % 2) {
                reply = callback->onReceiveEvent(kEventTypes[n % 3], seq);
            } else {
                const int32_t evt = kMessageTypes[(n / 2) % 2];
                reply = callback->onReceiveMessage(evt, messageSent(evt, seq).c_str());
            }
            sending.sinceNs = 0;
            // The session is looked up after the reply, so the log can tell a failed callback to a
            // client that had disconnected from one to a client still in the table.
            const AckRecord record{seq, reply, state.connected(id) ? 1 : 0};
            // One unbuffered append per record: what is written survives a kill of this process,
            // and senders sharing the descriptor do not mix their bytes. A short write aborts
            // rather than leave a gap in the log.
            if (::write(ackFd, &record, sizeof record) != sizeof record) std::abort();
            // The client answers with the seq it was sent. -1 counts as refused, and another value
            // as lost, such as the 0 that onMessage returns for a damaged text.
            if (reply == seq) {
                ++state.delivered;
                ++session.record->delivered;
            } else if (reply == -1) {
                ++state.refused;
                ++session.record->refused;
            } else {
                ++state.lost;
            }
        }
    }
    --sSending;
}

}  // namespace

// Arguments: incarnation, path of the ack log, number of senders. Exit status 2 means bad
// arguments or a log that cannot be opened, 3 a failed registration.
NIMBREL_PEER_ROLE(soak_service) {
    if (args.size() < 3) return 2;
    const int incarnation = std::atoi(args[0].c_str());
    // Appends without truncating, so a later incarnation given the same path adds to the earlier
    // records.
    const int ackFd = ::open(args[1].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int senders = std::atoi(args[2].c_str());
    if (ackFd < 0 || incarnation <= 0 || incarnation >= 127) return 2;
    // A sender's index is its slot in ServiceState::sending, so there can be no more senders than
    // slots.
    if (senders < 1 || senders > kMaxSenders) return 2;

    android::ProcessState::self()->startThreadPool();
    sp<android::IBinder> service = new SoakNimbrelService();
    // Set before addService, since a client may connect and send its first command as soon as the
    // name is published.
    serviceState().publishNs = nowNs();
    if (android::defaultServiceManager()->addService(String16("halvex.nimbrel"), service) !=
        android::NO_ERROR) {
        return 3;
    }
    // Static because the detached senders keep a reference to it.
    static std::atomic<bool> sStop{false};
    for (int i = 0; i < senders; ++i) {
        std::thread(sendLoop, incarnation, ackFd, i, std::cref(sStop)).detach();
    }
    nimbrel_test::ready();
    auto& channel = nimbrel_test::peerChannel();
    for (;;) {
        auto line = channel.recv(std::chrono::hours(1));
        if (!line) break;  // the test has gone
        if (*line == "stats") channel.send(serviceState().stats());
        if (*line == "who") channel.send(serviceState().who());
        if (*line == "pause") {
            // Callbacks end before the clients do, so none is sent to a client
            // that has left.
            sStop = true;
            while (sSending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            channel.send("paused");
        }
    }
    // _exit runs no destructors or exit handlers, which the detached senders and binder threads
    // could otherwise run into.
    sStop = true;
    ::_exit(0);
}

// ---- The client ----

namespace {

// What the C callbacks saw. They run with the library lock held; this mutex
// only guards the record against the channel thread.
struct Seen {
    std::mutex mutex;
    std::vector<int32_t> seqs;
    std::atomic<long> events{0}, messages{0}, corrupt{0}, reentered{0};
};

Seen& seen() {
    static Seen* sSeen = new Seen();
    return *sSeen;
}

// Returns the index as the acknowledgement that sendLoop compares with its seq. An unknown type is
// counted as corrupt but still recorded and acknowledged.
int32_t onEvent(int32_t evtType, int32_t index) {
    Seen& s = seen();
    ++s.events;
    if (evtType != E_NIMBREL_EVENT_LOAD_FINISHED && evtType != E_NIMBREL_EVENT_KEY_DISPATCHED &&
        evtType != E_NIMBREL_EVENT_PAGE_URL) {
        ++s.corrupt;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.seqs.push_back(index);
    }
    // Back into the library from inside its own callback, now and then.
    if (index % 16 == 0) {
        if (Nimbrel_SendKeyCode(1, 2, 3, 4) == 0) ++s.reentered;
    }
    return index;
}

// Reads the seq out of the text, rebuilds the text that belongs to it and compares the two in
// full, so a cut or altered message is caught and answered 0.
int32_t onMessage(int32_t evtType, const char* msg) {
    Seen& s = seen();
    ++s.messages;
    // In the JSON form the number starts after the five characters {"x": and atoi stops at the
    // comma; in the plain form it stops at the first ^.
    const int32_t seq = msg == nullptr ? 0
                        : msg[0] == '{' ? std::atoi(msg + 5)
                                        : std::atoi(msg);
    if (msg == nullptr || messageSeen(evtType, seq) != msg) {
        ++s.corrupt;
        return 0;
    }
    {
        // Recorded before the reply goes out, so a message the service counts as delivered is
        // already in this list.
        std::lock_guard<std::mutex> lock(s.mutex);
        s.seqs.push_back(seq);
    }
    if (seq % 16 == 0) {
        if (Nimbrel_IsServiceAvailable() >= 0) ++s.reentered;
    }
    return seq;
}

// One kind of call, and the results that it may give.
struct Command {
    // Goes into replies as one word, so it holds no spaces.
    const char* name;
    std::function<int32_t()> call;
    std::set<int32_t> allowed;
    bool connects = true;  // made on the shared client, connected first
};

std::vector<Command> commandTable() {
    // Static because the lambdas capture nothing and the table's copies outlive this call.
    static char url[] = "http://soak.example/app";
    static uint32_t keys[] = {415, 416, 417};
    // 0 is a call that was made, -1 one that found no service, which the soak expects while the
    // service is down.
    const std::set<int32_t> made{0, -1};
    return {
        {"SendKeyCode", [] { return Nimbrel_SendKeyCode(1, 13, 0, 0); }, made},
        {"SendMouseCode", [] { return Nimbrel_SendMouseCode(1, 1, 100, 200, 0, 0, 0); }, made},
        {"LoadPage", [] { return Nimbrel_LoadPage("http://soak.example/p", 1); }, made},
        {"UnloadPage", [] { return Nimbrel_UnloadPage(1); }, made},
        {"ShowPage", [] { return Nimbrel_ShowPage(1); }, made},
        {"HidePage", [] { return Nimbrel_HidePage(1); }, made},
        {"SetBrowserEnabled", [] { return Nimbrel_SetBrowserEnabled(true, url); }, made},
        {"SetBrowserUrl", [] { return Nimbrel_SetBrowserUrl(url); }, made},
        // A null text is refused by the client itself: 1 while connected.
        {"SetBrowserUrl(null)", [] { return Nimbrel_SetBrowserUrl(nullptr); }, {1, -1}},
        {"SendMessage", [] { return Nimbrel_SendMessage(2, "hello^page"); }, made},
        {"SendCommand", [] { return Nimbrel_SendCommand(E_NIMBREL_COMMAND_PIP, "1^2"); }, made},
        {"SendQuery",
         [] {
             // 99 is in no allowed set, so a changed buffer is reported as the bad result
             // "SendQuery=99".
             char answer[64] = "seed";
             int32_t r = Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, sizeof answer, answer);
             // The service leaves the seed as it was.
             return r == 0 && std::strcmp(answer, "seed") != 0 ? 99 : r;
         },
         made},
        {"LaunchBrowser", [] { return Nimbrel_LaunchBrowser(0, 0, 1280, 720, url, 1); }, made},
        {"ExitBrowser", [] { return Nimbrel_ExitBrowser("ctx"); }, made},
        {"ChangeStateTo", [] { return Nimbrel_ChangeStateTo(1); }, made},
        {"RegisterHotkeySet", [] { return Nimbrel_RegisterHotkeySet(3, keys); }, made},
        {"IsServiceAvailable", [] { return Nimbrel_IsServiceAvailable(); }, {0, 1}, false},
        {"RegisterOnReceiveEvent", [] { return Nimbrel_RegisterOnReceiveEvent(onEvent); }, {0},
         false},
    };
}

struct Workers {
    std::atomic<bool> stop{false};
    // A finished call goes into one of ok, down and bad. The -1 that ReInit is expected to give
    // counts as ok.
    std::atomic<long> calls{0}, ok{0}, down{0}, bad{0};
    std::atomic<int64_t> maxCallNs{0};
    // Sized once by the constructor, as atomics cannot be moved. A worker writes its own slot; the
    // channel thread reads them.
    std::vector<std::atomic<int64_t>> inCallSince;  // 0 when idle
    std::vector<std::atomic<int>> inCommand;        // index in the table; kReInit
    // The end of the last call that found the client connected (did not
    // answer -1), and the calls that answered -1 since.
    std::atomic<int64_t> lastConnectedNs{0};
    std::atomic<long> downSinceConnected{0};
    std::mutex mutex;
    std::vector<Interval> downCalls;
    // A placeholder word, so the "done" reply keeps its number of fields when nothing went wrong.
    std::string firstBad = "-";
    explicit Workers(size_t n) : inCallSince(n), inCommand(n) {}
};

// Lies outside the table's indices, so whyLine must test for it before it looks up a name.
constexpr int kReInit = -1;

// Starts at its own index, so the workers make different calls at the same moment.
void workerLoop(Workers& w, size_t me) {
    const auto table = commandTable();
    size_t next = me;
    long round = 0;
    while (!w.stop) {
        const Command& command = table[next++ % table.size()];
        const int64_t start = nowNs();
        w.inCallSince[me] = start;
        int32_t result;
        // Now and then a thread makes the next command build a new client.
        const bool reinit = ++round % 97 == 0 && me == 0;
        // next has already moved on, hence the - 1. A ReInit takes the place of the command due:
        // with 18 entries, worker 0 skips entry 6 in round 97 and entry 13 in round 194.
        w.inCommand[me] = reinit ? kReInit : static_cast<int>((next - 1) % table.size());
        result = reinit ? Nimbrel_ReInit() : command.call();
        const int64_t end = nowNs();
        w.inCallSince[me] = 0;
        ++w.calls;
        int64_t took = end - start, seen = w.maxCallNs.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with took 7 and seen
        // 5, if another thread stores 9 first, 7 > 9 is false and the loop ends.
        while (took > seen && !w.maxCallNs.compare_exchange_weak(seen, took)) {
        }
        const bool allowed = reinit ? result == -1 : command.allowed.count(result) > 0;
        if (!allowed) {
            ++w.bad;
            std::lock_guard<std::mutex> lock(w.mutex);
            if (w.firstBad == "-") {
                w.firstBad = std::string(reinit ? "ReInit" : command.name) + "=" +
                             std::to_string(result);
            }
        } else if (result == -1 && !reinit) {
            ++w.down;
            ++w.downSinceConnected;
            std::lock_guard<std::mutex> lock(w.mutex);
            // Keeps the whole interval, so that the calls that failed can be set against the times
            // when the service was away.
            w.downCalls.push_back({start, end});
        } else {
            ++w.ok;
            // A call such as IsServiceAvailable can succeed with no connection, so it says nothing
            // about one and must not reset these.
            if (!reinit && command.connects) {
                w.lastConnectedNs = end;
                w.downSinceConnected = 0;
            }
        }
    }
}

// What the client sees of its own state, for a test that waits for it in
// vain: whether the service is published as this process sees it (one
// look-up, outside the library and its lock), how long ago a call last found
// it connected and how many answered -1 since, and its longest call under way.
std::string whyLine(Workers& w, const std::vector<Command>& table) {
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    // checkService looks once and returns, where getService may wait for the name to appear.
    const bool published =
        sm != nullptr && sm->checkService(String16("halvex.nimbrel")) != nullptr;
    const int64_t now = nowNs();
    const int64_t last = w.lastConnectedNs.load();
    size_t longest = 0;
    int64_t longestNs = 0;
    for (size_t i = 0; i < w.inCallSince.size(); ++i) {
        const int64_t since = w.inCallSince[i].load();
        if (since != 0 && now - since > longestNs) {
            longest = i;
            longestNs = now - since;
        }
    }
    const int command = w.inCommand[longest].load();
    std::ostringstream out;
    // For example, "why 812 1 250 3 40 LoadPage": the service is published, a call last found it
    // connected 250 ms ago, 3 have answered -1 since, and a LoadPage has run for 40 ms. The age is
    // -1 if no call has yet connected.
    out << "why " << ::getpid() << ' ' << (published ? 1 : 0) << ' '
        << (last == 0 ? -1 : (now - last) / 1000000) << ' ' << w.downSinceConnected.load() << ' '
        << longestNs / 1000000 << ' '
        << (longestNs == 0          ? "-"
            : command == kReInit    ? "ReInit"
                                    : table[static_cast<size_t>(command)].name);
    return out.str();
}

}  // namespace

NIMBREL_PEER_ROLE(soak_client) {
    const size_t threads = args.empty() ? 4 : static_cast<size_t>(std::atoi(args[0].c_str()));
    // The library starts no threads: the host process gives it binder threads.
    android::ProcessState::self()->startThreadPool();
    // Registered before the workers start, so the first connection they make already has its
    // callbacks.
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    Nimbrel_RegisterOnReceiveMessage(onMessage);

    static Workers* sWorkers = new Workers(threads);  // outlives detached work
    // Built in the same order as the workers' own tables, so an index from inCommand finds the
    // right name here.
    const auto table = commandTable();
    Workers& w = *sWorkers;
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back(workerLoop, std::ref(w), i);
    nimbrel_test::ready();

    auto& channel = nimbrel_test::peerChannel();
    for (;;) {
        auto line = channel.recv(std::chrono::hours(1));
        // Leaves at once: the workers are still running, and returning would destroy joinable
        // threads, which terminates the process.
        if (!line) ::_exit(4);
        if (*line == "stats") {
            long rss = 0, count = 0;
            processUsage(&rss, &count);
            int64_t stuck = 0;
            const int64_t now = nowNs();
            for (auto& since : w.inCallSince) {
                const int64_t s = since.load();
                // maxCallNs covers finished calls alone; a call that hangs shows up here.
                if (s != 0 && now - s > stuck) stuck = now - s;
            }
            Seen& s = seen();
            std::ostringstream out;
            out << "stats " << rss << ' ' << count << ' ' << w.calls << ' ' << w.ok << ' '
                << w.down << ' ' << w.bad << ' ' << w.maxCallNs / 1000000 << ' '
                << stuck / 1000000 << ' ' << s.events << ' ' << s.messages << ' ' << s.corrupt
                << ' ' << s.reentered;
            channel.send(out.str());
        } else if (*line == "why") {
            channel.send(whyLine(w, table));
        } else if (line->rfind("stop ", 0) == 0) {
            const std::string path = line->substr(5);
            w.stop = true;
            // Must come before the callbacks are removed: the table includes
            // RegisterOnReceiveEvent, so a running worker could put onEvent back.
            for (auto& t : pool) t.join();
            // No callback may slip in between the copy and the reply.
            Nimbrel_RegisterOnReceiveEvent(nullptr);
            Nimbrel_RegisterOnReceiveMessage(nullptr);
            std::vector<int32_t> seqs;
            {
                std::lock_guard<std::mutex> lock(seen().mutex);
                seqs = seen().seqs;
            }
            std::vector<Interval> downCalls;
            {
                std::lock_guard<std::mutex> lock(w.mutex);
                downCalls = w.downCalls;
            }
            bool written =
                writeBytes(path + ".recv", seqs.data(), seqs.size() * sizeof(int32_t)) &&
                writeBytes(path + ".down", downCalls.data(), downCalls.size() * sizeof(Interval));
            // Sent after both files are written, so the test may read them once it has "done".
            // firstBad needs no lock, as the workers have been joined.
            channel.send(written ? "done " + std::to_string(w.calls) + " " +
                                       std::to_string(w.bad) + " " + w.firstBad
                                 : "error write");
            // _exit does not flush stdio, so buffered output would be lost without this.
            std::fflush(stdout);
            ::_exit(0);
        }
    }
}

}  // namespace soak
