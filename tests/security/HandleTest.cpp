// Handles are a process's own: a process that was never given the service
// cannot reach it by guessing a number that names it elsewhere. A request
// with forged lengths fails alone: its sender and everyone else go on.
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "IdleService.h"
#include "MultiProcess.h"
#include "RecordingService.h"

namespace security {
namespace {

using namespace std::chrono_literals;
using nimbrel_test::QuietClient;
using android::IBinder;
using android::Parcel;
using android::sp;
using android::status_t;
using nimbrel_test::Peer;
using nimbrel_test::statusName;

enum : uint32_t { kConnect = 1, kSendKey = 2, kLoadPage = 4, kSendCommand = 9, kSendQuery = 10 };

sp<IBinder> lookUp() {
    return android::defaultServiceManager()->checkService(android::String16("halvex.nimbrel"));
}

// Connects the way the library does and keeps the manager object.
NIMBREL_PEER_ROLE(security_holder) {
    android::ProcessState::self()->startThreadPool();
    sp<IBinder> service = lookUp();
    if (service == nullptr) return 2;
    sp<INimbrelClient> callback = new QuietClient();
    sp<INimbrel> manager = android::interface_cast<INimbrelService>(service)->connect(callback);
    if (manager == nullptr) return 3;
    nimbrel_test::ready();
    nimbrel_test::peerChannel().recv(60000ms);  // until the test is done
    return 0;
}

// Sends a well-formed request on every handle number it might guess; prints
// the statuses, then looks the service up the proper way.
NIMBREL_PEER_ROLE(security_guesser) {
    std::ostringstream out;
    for (int32_t handle = 1; handle <= 8; ++handle) {
        sp<IBinder> guessed = android::ProcessState::self()->getStrongProxyForHandle(handle);
        status_t status = android::DEAD_OBJECT;
        if (guessed != nullptr) {
            Parcel data, reply;
            data.writeInterfaceToken(INimbrel::descriptor);
            for (int i = 0; i < 4; ++i) data.writeInt32(9);
            status = guessed->transact(kSendKey, data, &reply, 0);
            if (status == android::NO_ERROR) {
                // Maybe the service entry object rather than a manager.
                Parcel entry, entryReply;
                entry.writeInterfaceToken(INimbrelService::descriptor);
                entry.writeStrongBinder(new QuietClient());
                guessed->transact(kConnect, entry, &entryReply, 0);
            }
        }
        out << (status == android::NO_ERROR ? "reached " : "refused ");
    }
    out << (lookUp() != nullptr ? "found" : "not-found");
    nimbrel_test::peerChannel().send(out.str());
    return 0;
}

TEST(Handles, AProcessCannotNameAHandleItWasNeverGiven) {
    nimbrel_test::Hub hub;
    ASSERT_TRUE(hub.start());
    nimbrel_test::RecordingService service;
    ASSERT_TRUE(service.start());
    Peer holder = Peer::spawn("security_holder");
    ASSERT_TRUE(holder.waitReady());

    Peer guesser = Peer::spawn("security_guesser");
    EXPECT_EQ(guesser.channel().recv(20000ms).value_or("(no answer)"),
              "refused refused refused refused refused refused refused refused found");
    EXPECT_TRUE(guesser.exitedWith(0));
    // Only the holder's connect reached the service.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"1: connect()"}));
    holder.channel().send("done");
    EXPECT_TRUE(holder.exitedWith(0));
}

// Raw requests on a real manager object, each forged in one field; then a
// proper command. Prints one status per request.
NIMBREL_PEER_ROLE(security_forger) {
    android::ProcessState::self()->startThreadPool();
    sp<IBinder> service = lookUp();
    if (service == nullptr) return 2;
    sp<INimbrel> manager = android::interface_cast<INimbrelService>(service)->connect(new QuietClient());
    if (manager == nullptr) return 3;
    sp<IBinder> binder = manager->asBinder();
    auto send = [&](uint32_t code, auto fill) {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        fill(data);
        return statusName(binder->transact(code, data, &reply, 0));
    };
    std::vector<std::string> results;
    // A text whose terminating NUL is not in the request.
    results.push_back(send(kLoadPage, [](Parcel& d) { d.writeInt32(0x64636261); }));
    // A command without its text.
    results.push_back(send(kSendCommand, [](Parcel& d) { d.writeInt32(1); }));
    // A query that asks for 2 GiB of the service's memory.
    results.push_back(send(kSendQuery, [](Parcel& d) {
        d.writeInt32(1);
        d.writeInt32(0x7fffffff);
        d.writeString8(android::String8("seed"));
    }));
    // A seed whose length field claims a gigabyte.
    results.push_back(send(kSendQuery, [](Parcel& d) {
        d.writeInt32(1);
        d.writeInt32(16);
        d.writeInt32(1 << 30);
        d.writeInt32(0x41414141);
    }));
    // More data than a transaction may carry.
    results.push_back(send(kLoadPage, [](Parcel& d) {
        std::string big(2u << 20, 'x');
        d.writeCString(big.c_str());
        d.writeInt32(1);
    }));
    manager->SendKeyCode(1, 2, 3, 4);
    std::string line;
    for (auto& r : results) line += (line.empty() ? "" : ", ") + r;
    nimbrel_test::peerChannel().send(line);
    return 0;
}

TEST(Forged, ARequestWithForgedLengthsFailsAlone) {
    nimbrel_test::Hub hub;
    ASSERT_TRUE(hub.start());
    nimbrel_test::RecordingService service;
    ASSERT_TRUE(service.start());
    Peer bystander = Peer::spawn("security_holder");
    ASSERT_TRUE(bystander.waitReady());

    Peer forger = Peer::spawn("security_forger");
    EXPECT_EQ(forger.channel().recv(20000ms).value_or("(no answer)"),
              statusName(android::BAD_VALUE) + ", " + statusName(android::BAD_VALUE) + ", " +
                  statusName(android::NO_MEMORY) + ", " + statusName(android::NO_ERROR) + ", " +
                  statusName(android::FAILED_TRANSACTION));
    EXPECT_TRUE(forger.exitedWith(0));
    // The service saw the forged seed as no seed, and the forger's own next
    // command; the bystander is still served.
    EXPECT_EQ(service.calls(2), (std::vector<std::string>{"connect()", "SendQuery(1, 16, \"\")",
                                                          "SendKeyCode(1, 2, 3, 4)"}));
    EXPECT_EQ(service.sendEvent(1, 1, 1), 0);
    bystander.channel().send("done");
    EXPECT_TRUE(bystander.exitedWith(0));
}

}  // namespace
}  // namespace security
