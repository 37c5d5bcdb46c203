// A 32-bit and a 64-bit process on one driver, as on a set: this build's
// processes with the other ABI's build of the same programs
// (NIMBREL_OTHER_ABI_BIN names its bin folder), through one context manager
// of this build. Each of the two builds runs it, so each ABI is once the
// client and once the service. Without the variable it skips.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "MultiProcess.h"
#include "TestBinders.h"
#include "ToolProcess.h"

using namespace android;
using hbtest::CountedBinder;
using hbtest::FnBinder;
using hbtest::waitForService;
using nimbrel_e2e::runTool;
using nimbrel_e2e::RunResult;
using nimbrel_e2e::ToolProcess;
using nimbrel_test::Hub;
using nimbrel_test::Peer;
using nimbrel_test::statusName;
using nimbrel_test::waitUntil;

namespace {

constexpr char kService[] = "mixed.abi";
constexpr char kThisTest[] = "e2e_mixed_abi_test";

enum : uint32_t {
    WORD_SIZE = IBinder::FIRST_CALL_TRANSACTION,  // -> int32 sizeof(void*)
    BLOB,             // int32 n, n bytes -> uint64 their checksum, int32 n, the same bytes
    ONE_WAY,          // (one-way) int32 sequence number
    ONE_WAY_SEEN,     // -> int32 how many arrived, int32 how many out of order
    HOLD,             // binder -> kept
    CALL_BACK,        // binder, int32 v -> its status and its answer to v
};
constexpr uint32_t kCallbackCode = IBinder::FIRST_CALL_TRANSACTION + 50;

uint64_t checksum(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The service's state, never destroyed: pool threads may be inside at exit.
std::mutex& sLock = *new std::mutex;
int sOneWaySeen = 0;
int sOneWayOutOfOrder = 0;
sp<IBinder>& sHeld = *new sp<IBinder>;

status_t serve(uint32_t code, const Parcel& data, Parcel* reply) {
    switch (code) {
        case WORD_SIZE:
            return reply->writeInt32(static_cast<int32_t>(sizeof(void*)));
        case BLOB: {
            int32_t n = data.readInt32();
            const auto* bytes = static_cast<const uint8_t*>(data.readInplace(n < 0 ? 0 : n));
            if (n < 0 || (n > 0 && bytes == nullptr)) return BAD_VALUE;
            reply->writeUint64(checksum(bytes, n));
            reply->writeInt32(n);
            return reply->write(bytes, n);
        }
        case ONE_WAY: {
            std::lock_guard<std::mutex> lock(sLock);
            if (data.readInt32() != sOneWaySeen) ++sOneWayOutOfOrder;
            ++sOneWaySeen;
            return NO_ERROR;
        }
        case ONE_WAY_SEEN: {
            std::lock_guard<std::mutex> lock(sLock);
            reply->writeInt32(sOneWaySeen);
            return reply->writeInt32(sOneWayOutOfOrder);
        }
        case HOLD: {
            sp<IBinder> b = data.readStrongBinder();
            std::lock_guard<std::mutex> lock(sLock);
            sHeld = b;
            return b != nullptr ? NO_ERROR : BAD_VALUE;
        }
        case CALL_BACK: {
            sp<IBinder> b = data.readStrongBinder();
            int32_t v = data.readInt32();
            if (b == nullptr) return BAD_VALUE;
            Parcel out, in;
            out.writeInt32(v);
            status_t err = b->transact(kCallbackCode, out, &in);
            reply->writeInt32(err);
            return reply->writeInt32(err == NO_ERROR ? in.readInt32() : 0);
        }
        default:
            return UNKNOWN_TRANSACTION;
    }
}

// 1 for a 32-bit ELF program, 2 for a 64-bit one, 0 when unreadable.
int elfClass(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char ident[EI_NIDENT] = {};
    if (!in.read(reinterpret_cast<char*>(ident), sizeof ident)) return 0;
    if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
        ident[EI_MAG3] != ELFMAG3) {
        return 0;
    }
    return ident[EI_CLASS] == ELFCLASS32 ? 1 : ident[EI_CLASS] == ELFCLASS64 ? 2 : 0;
}

class MixedAbi : public ::testing::Test {
protected:
    void SetUp() override {
        const char* other = std::getenv("NIMBREL_OTHER_ABI_BIN");
        if (other == nullptr || *other == '\0') {
            GTEST_SKIP() << "needs a build for the other ABI: NIMBREL_OTHER_ABI_BIN names its bin "
                            "folder (./run.sh kernel --arch arm64 sets it)";
        }
        mOther = other;
        // What makes it mixed: the other build's programs are of the other word size.
        int mine = elfClass("/proc/self/exe"), theirs = elfClass(mOther + "/" + kThisTest);
        ASSERT_NE(theirs, 0) << mOther << "/" << kThisTest << " is not a program";
        ASSERT_NE(mine, theirs) << mOther << " holds programs of this very ABI";
        ASSERT_TRUE(mHub.start()) << mHub.log();
        ProcessState::self()->startThreadPool();
    }

    std::string mine(const char* tool) const { return std::string(TOOLS_BIN_DIR) + "/" + tool; }
    std::string theirs(const char* tool) const { return mOther + "/" + tool; }

    // The service of the other ABI, published.
    sp<IBinder> startOtherService(Peer* peer) {
        *peer = Peer::spawn("mixed_service", {}, theirs(kThisTest));
        EXPECT_TRUE(peer->waitReady(std::chrono::seconds(30)));
        return waitForService(kService, 30000);
    }

    std::string mOther;
    Hub mHub;
};

}  // namespace

NIMBREL_PEER_ROLE(mixed_service) {
    sp<IBinder> service = new FnBinder(serve, String16("mixed.IAbi"));
    if (defaultServiceManager()->addService(String16(kService), service) != NO_ERROR) return 3;
    nimbrel_test::peerChannel();  // made before the pool threads
    ProcessState::self()->startThreadPool();
    nimbrel_test::ready();
    for (;;) {
        auto line = nimbrel_test::peerChannel().recv(std::chrono::minutes(5));
        if (!line || *line == "quit") return 0;
    }
}

// The reference service of one ABI driven by the command-line client of the
// other: each of the client's requests and the service's event back.
struct ToolsCase {
    const char* name;
    bool serviceIsOther;
};

void PrintTo(const ToolsCase& c, std::ostream* os) { *os << c.name; }

class MixedAbiTools : public MixedAbi, public ::testing::WithParamInterface<ToolsCase> {};

TEST_P(MixedAbiTools, TheClientOfOneAbiDrivesTheServiceOfTheOther) {
    const bool other = GetParam().serviceIsOther;
    auto sim = ToolProcess::start(other ? theirs("nimbrel-sim") : mine("nimbrel-sim"), {});
    ASSERT_TRUE(sim);
    const std::string ctl = other ? mine("nimbrelctl") : theirs("nimbrelctl");
    struct Step {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Step steps[] = {
        {{"wait-for-service", "--timeout", "60"}, {}},
        {{"load-page", "http://a.example/", "1"}, {"event LOAD_FINISHED index=1", "load-page: done"}},
        {{"show-page", "1"}, {"show-page: done"}},
        {{"query", "APPNAME"}, {R"(query: APPNAME = "")"}},
        {{"message", "1", "across the ABIs"}, {"message: done"}},
    };
    for (const Step& step : steps) {
        RunResult r = runTool(ctl, step.args, std::chrono::seconds(90));
        EXPECT_EQ(r.exitCode(), 0) << step.args[0] << ":\n" << r.out << r.err << sim->transcript();
        if (!step.lines.empty()) {
            EXPECT_EQ(r.outLines(), step.lines) << step.args[0];
        }
    }
    EXPECT_TRUE(sim->waitFor([](const std::string& l) {
        return nimbrel_e2e::withoutIds(l).find(R"(call SendCommand cmd=1 command="TO_PAGE" args="1^across the ABIs")") !=
               std::string::npos;
    })) << sim->transcript();
}

INSTANTIATE_TEST_SUITE_P(Mixed, MixedAbiTools,
                         ::testing::Values(ToolsCase{"ServiceOfTheOtherAbi", true},
                                           ToolsCase{"ClientOfTheOtherAbi", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixedAbi, ParcelsUpToAMebibyteCrossIntactBothWays) {
    Peer peer;
    sp<IBinder> service = startOtherService(&peer);
    ASSERT_NE(service, nullptr);
    {
        Parcel data, reply;
        ASSERT_EQ(service->transact(WORD_SIZE, data, &reply), NO_ERROR);
        EXPECT_NE(reply.readInt32(), static_cast<int32_t>(sizeof(void*))) << "the peer is of this ABI";
    }
    // Odd sizes, a page's edge, and the most that fits a 1 MiB parcel both
    // ways (the reply holds 12 bytes more than the bytes).
    for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4099}, size_t{65537}, (size_t{1} << 20) - 12}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
        Parcel data, reply;
        data.writeInt32(static_cast<int32_t>(n));
        ASSERT_EQ(data.write(bytes.data(), n), NO_ERROR);
        status_t err = service->transact(BLOB, data, &reply);
        ASSERT_EQ(err, NO_ERROR) << n << " bytes: " << statusName(err);
        EXPECT_EQ(reply.readUint64(), checksum(bytes.data(), n)) << n << " bytes changed on the way there";
        ASSERT_EQ(reply.readInt32(), static_cast<int32_t>(n));
        const auto* back = static_cast<const uint8_t*>(reply.readInplace(n));
        EXPECT_TRUE(n == 0 || (back != nullptr && checksum(back, n) == checksum(bytes.data(), n)))
            << n << " bytes changed on the way back";
    }
}

TEST_F(MixedAbi, AFloodOfOneWayCallsArrivesWholeAndInOrder) {
    Peer peer;
    sp<IBinder> service = startOtherService(&peer);
    ASSERT_NE(service, nullptr);
    constexpr int kCalls = 2000;
    for (int i = 0; i < kCalls; ++i) {
        Parcel data;
        data.writeInt32(i);
        ASSERT_EQ(service->transact(ONE_WAY, data, nullptr, IBinder::FLAG_ONEWAY), NO_ERROR) << i;
    }
    int seen = -1, outOfOrder = -1;
    EXPECT_TRUE(waitUntil(
        [&] {
            Parcel data, reply;
            if (service->transact(ONE_WAY_SEEN, data, &reply) != NO_ERROR) return false;
            seen = reply.readInt32();
            outOfOrder = reply.readInt32();
            return seen == kCalls;
        },
        std::chrono::seconds(60)))
        << seen << " of " << kCalls << " arrived";
    // A node's one-way calls run one at a time, in order, on the hub as on the driver.
    EXPECT_EQ(outOfOrder, 0);
}

TEST_F(MixedAbi, ObjectsPassBothWaysAndDeathReleasesWhatTheDeadHeld) {
    Peer peer;
    sp<IBinder> service = startOtherService(&peer);
    ASSERT_NE(service, nullptr);

    // A callback of ours, called back from inside the other ABI's call.
    sp<IBinder> callback = new FnBinder([](uint32_t code, const Parcel& data, Parcel* reply) -> status_t {
        if (code != kCallbackCode) return UNKNOWN_TRANSACTION;
        return reply->writeInt32(data.readInt32() * 3);
    });
    {
        Parcel data, reply;
        data.writeStrongBinder(callback);
        data.writeInt32(14);
        ASSERT_EQ(service->transact(CALL_BACK, data, &reply), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), NO_ERROR);
        EXPECT_EQ(reply.readInt32(), 42);
    }

    // An object of ours held only by the other process, which then dies: the
    // object goes, and our link to its service hears of the death.
    class Recipient : public IBinder::DeathRecipient {
    public:
        void binderDied(const wp<IBinder>&) override { ++mCount; }
        std::atomic<int> mCount{0};
    };
    sp<Recipient> recipient = new Recipient;
    ASSERT_EQ(service->linkToDeath(recipient), NO_ERROR);
    const int before = CountedBinder::sDestroyed.load();
    {
        sp<IBinder> mine = new CountedBinder();
        Parcel data, reply;
        data.writeStrongBinder(mine);
        ASSERT_EQ(service->transact(HOLD, data, &reply), NO_ERROR);
    }
    EXPECT_EQ(CountedBinder::sDestroyed.load(), before) << "released while the other process holds it";
    peer.kill(SIGKILL);
    ASSERT_TRUE(peer.wait().has_value());
    EXPECT_TRUE(waitUntil([&] { return CountedBinder::sDestroyed.load() == before + 1; },
                          std::chrono::seconds(20)))
        << "its only holder died but it lives on";
    EXPECT_TRUE(waitUntil([&] { return recipient->mCount.load() == 1; }, std::chrono::seconds(20)));
    Parcel data, reply;
    EXPECT_EQ(service->transact(WORD_SIZE, data, &reply), DEAD_OBJECT);
}
