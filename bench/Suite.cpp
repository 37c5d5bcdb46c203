// nimbrel_bench's setup and teardown: the floors' peers, a private hub, the
// bench service, the clients every part uses, and D-Bus when it is there.
#include "Suite.h"

#include <binder/Binder.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Bench.h"
#include "INimbrelService.h"
#include "NimbrelClientInterface.h"

using namespace android;

namespace nimbrel_bench {

namespace {

// Answers the first call code with success and does nothing else, so that a call to it costs
// little beyond the way there and back. Other codes get BBinder's usual handling.
class Callback : public BBinder {
protected:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code == FIRST_CALL_TRANSACTION) return NO_ERROR;
        return BBinder::onTransact(code, data, reply, flags);
    }
};

// The client object of the raw connection that the bare transactions use.
class QuietClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return 0; }
    int onReceiveMessage(int32_t, const char*) override { return 0; }
};

int32_t onEvent(int32_t, int32_t) { return 0; }

}  // namespace

// Brings up the peers in the order they need each other: floors, hub, service, this process's
// clients, then D-Bus. A false return leaves what was started in the members, where stop() finds
// it.
bool Suite::start() {
    // Floors first: forked peers, before this process has any thread.
    int one[2], toRelay[2], fromRelay[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, one) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toRelay) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromRelay) != 0) {
        return false;
    }
    mFloorPeers.push_back(forkPeer([&] { return runEchoServer(one[1]); }));
    mFloorPeers.push_back(forkPeer([&] { return runRelay(toRelay[1], fromRelay[0]); }));
    // The second floor is a chain: mFloor2 leads to the relay, and the relay to this echo server,
    // which makes two hops where mFloor1 has one.
    mFloorPeers.push_back(forkPeer([&] { return runEchoServer(fromRelay[1]); }));
    // The peers hold their own copies from the fork; this process keeps only the caller's end of
    // each floor.
    close(one[1]);
    close(toRelay[1]);
    close(fromRelay[0]);
    close(fromRelay[1]);
    mFloor1 = one[0];
    mFloor2 = toRelay[0];

    char dir[] = "/tmp/nimbrel-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    mDir = dir;
    std::string socket = mDir + "/hub";
    // Set before the hub and the service are spawned and before this process first uses binder, so
    // that all of them see the same private socket.
    setenv("HOSTBINDER_SOCKET", socket.c_str(), 1);
    mHub = spawn({HBINDERD_PATH});
    // The service is started only once the hub's socket is there for it to connect to.
    if (!waitFor([&] { return exists(socket); }, 10)) {
        std::fprintf(stderr, "nimbrel_bench: the hub did not come up\n");
        return false;
    }
    mService = spawn({selfExe(), "--role", "service"});
    sp<IServiceManager> sm = defaultServiceManager();
    bool up = waitFor(
        [&] {
            mEcho = sm->checkService(String16(kEchoName));
            mControl = sm->checkService(String16(kControlName));
            // The service counts as up only when all three names can be looked up, as the code
            // below relies on each of them.
            return mEcho != nullptr && mControl != nullptr &&
                   sm->checkService(String16("halvex.nimbrel")) != nullptr;
        },
        10);
    if (!up) {
        std::fprintf(stderr, "nimbrel_bench: the bench service did not come up\n");
        return false;
    }
    // Calls coming in to this process, such as events for the clients below, are handled on these
    // pool threads.
    ProcessState::self()->startThreadPool();

    // The C interface's shared client connects first: the service delivers
    // its timed events to the first client.
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    if (Nimbrel_SendKeyCode(1, 28, 0, 0) != 0) return false;
    mClassClient = new NimbrelClient();
    if (mClassClient->connect() != E_NIMBREL_CLIENT_STATUS_CONNECTED) return false;
    sp<INimbrelService> service =
        interface_cast<INimbrelService>(sm->checkService(String16("halvex.nimbrel")));
    sp<INimbrel> manager = service->connect(new QuietClient());
    if (manager == nullptr) return false;
    mManager = manager->asBinder();
    mLocalObject = new Callback();
    mCallback = new Callback();

    // D-Bus is optional: without it the reason becomes a note and the setup goes on.
    if (!startDBus()) mNotes.push_back("D-Bus: " + mDBusWhyNot);
    buildCases();

    // The processes that latency figures cross, this one first: the caller,
    // the hub, the service, the floors' peers and the D-Bus pair.
    mCpus = allowedCpus();
    mPlaced = {getpid(), mHub, mService};
    for (pid_t pid : mFloorPeers) mPlaced.push_back(pid);
    for (pid_t pid : {mDBusDaemon, mDBusServer}) {
        if (pid > 0) mPlaced.push_back(pid);
    }
    // There are six processes without D-Bus and eight with it, so on four cpus the plan wraps
    // round. That is worth a note but does not stop the run.
    if (!eachOnItsOwn(planPlacement(Placement::OwnCores, mCpus, mPlaced.size()))) {
        mNotes.push_back("own cores: " + std::to_string(mPlaced.size()) + " processes on " +
                         std::to_string(mCpus.size()) + " cpus, so some share one");
    }
    return true;
}

// Entry i of the plan goes to process i of mPlaced, so the order set in start() decides who gets
// which cpu, and this process gets the first in both pinned placements. A failed binding is
// printed and the others are still made.
void Suite::place(Placement p) {
    auto plan = planPlacement(p, mCpus, mPlaced.size());
    for (size_t i = 0; i < mPlaced.size(); ++i) {
        if (int err = pinProcess(mPlaced[i], plan[i]); err != 0) {
            std::fprintf(stderr, "nimbrel_bench: cannot bind pid %d (%s): %d\n", mPlaced[i],
                         placementName(p), err);
        }
    }
}

bool Suite::startDBus() {
    if (!dbusAvailable()) {
        // Called only for the reason it can leave in mDBusWhyNot; the returned caller is dropped.
        dbusCaller("", &mDBusWhyNot);
        return false;
    }
    if (!onPath("dbus-daemon")) {
        mDBusWhyNot = "dbus-daemon is not installed";
        return false;
    }
    std::string path = mDir + "/bus";
    std::string address = "unix:path=" + path;
    mDBusDaemon = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                         "--address=" + address});
    if (!waitFor([&] { return exists(path); }, 10)) {
        mDBusWhyNot = "the private dbus-daemon did not come up";
        return false;
    }
    mDBusServer = spawn({selfExe(), "--role", "dbus-server", address});
    bool ok = waitFor(
        [&] {
            // The caller is made once and kept over the retries, while an empty one is asked for
            // again. Only an answered call ends the wait, which shows that both the daemon and the
            // server are working.
            if (!mDBus) mDBus = dbusCaller(address, &mDBusWhyNot);
            return mDBus && mDBus();
        },
        10);
    if (!ok) {
        mDBus = nullptr;
        if (mDBusWhyNot.empty()) mDBusWhyNot = "the D-Bus peer did not answer";
    }
    return ok;
}

// Takes things down against the order of start(): references to remote objects go while the
// service and the hub still run, then the D-Bus pair and the service, then the hub they talk
// through. The directory goes last, because the hub's and the bus's sockets lie in it.
void Suite::stop() {
    for (pid_t pid : mIdle) kill(pid, SIGKILL);
    for (pid_t pid : mIdle) waitpid(pid, nullptr, 0);
    mIdle.clear();
    mEcho.clear();
    mControl.clear();
    mManager.clear();
    mClassClient.clear();
    for (pid_t* pid : {&mDBusServer, &mDBusDaemon, &mService}) {
        killAndReap(*pid);
        *pid = -1;
    }
    if (mHub > 0) {
        // Waiting for the exit keeps the hub from still using its socket's directory when that is
        // removed below.
        kill(mHub, SIGTERM);
        waitpid(mHub, nullptr, 0);
        mHub = -1;
    }
    for (pid_t pid : mFloorPeers) killAndReap(pid);
    mFloorPeers.clear();
    if (!mDir.empty()) {
        std::string cmd = "rm -rf '" + mDir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "nimbrel_bench: cannot remove %s\n", mDir.c_str());
        mDir.clear();
    }
}

}  // namespace nimbrel_bench
