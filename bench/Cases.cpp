// The latency cases: what each one calls, what it is set against, and the
// group and text it shows in the table. A new case is one id in Suite.h and
// one row here.
#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <cstring>
#include <memory>

#include "Bench.h"
#include "INimbrel.h"
#include "NimbrelClientInterface.h"
#include "Suite.h"

using namespace android;

namespace nimbrel_bench {

// Null when the case is absent, as DBusCall is when there is no D-Bus caller.
Case* Suite::find(CaseId id) {
    for (auto& c : mCases) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

// A missing case and a failed one both give kNone, so samples of a case that broke off are not
// reported as a median.
double Suite::caseMedian(CaseId id, Placement p) {
    const Case* c = find(id);
    return c && !c->failed ? summarize(c->samples[index(p)]).medianUs : kNone;
}

// Most calls capture this and read mEcho, mManager or mClassClient when they run. mDBus, and the
// objects given to withObject, are copied while the table is built, so mDBus, mLocalObject and
// mCallback have to be set before this runs.
void Suite::buildCases() {
    auto echo = [this](size_t bytes) {
        // Shared, so that copies of the function use one buffer and a call does not build its
        // payload. With 0 bytes nothing is written and an empty reply is expected.
        auto payload = std::make_shared<std::vector<uint8_t>>(bytes, 0x5a);
        return [this, payload]() {
            Parcel data, reply;
            if (!payload->empty()) data.write(payload->data(), payload->size());
            return mEcho->transact(ECHO, data, &reply) == NO_ERROR &&
                   reply.dataSize() == payload->size();
        };
    };
    auto withObject = [this](uint32_t code, const sp<IBinder>& object) {
        return [this, code, object]() {
            Parcel data, reply;
            data.writeStrongBinder(object);
            return mEcho->transact(code, data, &reply) == NO_ERROR;
        };
    };
    // The callback object goes to the service once; then each call carries
    // none, and the service calls back the object it kept.
    auto kept = std::make_shared<bool>(false);
    // The flag is shared because the function is copied into the table and then into mCases. The
    // first run makes two transactions, a cost that warm-up calls absorb; if KEEP_CALLBACK fails,
    // the flag stays false and the next run tries again.
    auto keptCallback = [this, kept]() {
        if (!*kept) {
            Parcel data, reply;
            data.writeStrongBinder(mCallback);
            if (mEcho->transact(KEEP_CALLBACK, data, &reply) != NO_ERROR) return false;
            *kept = true;
        }
        Parcel data, reply;
        return mEcho->transact(CALL_KEPT, data, &reply) == NO_ERROR;
    };
    auto bareKey = [this]() {
        Parcel data, reply;
        // The parcel is written by hand, token first, with the same values that cKey and classKey
        // pass, so the difference between those rows and this one is the library's share.
        data.writeInterfaceToken(INimbrel::descriptor);
        data.writeInt32(1);
        data.writeInt32(28);
        data.writeInt32(0);
        data.writeInt32(0);
        return mManager->transact(2 /* SEND_KEY_EVENT */, data, &reply) == NO_ERROR &&
               reply.readInt32() == 0;
    };
    auto queryBuffer = std::make_shared<std::vector<char>>(512, '\0');
    auto bareQuery = [this]() {
        Parcel data, reply;
        data.writeInterfaceToken(INimbrel::descriptor);
        data.writeInt32(E_NIMBREL_QUERY_STATE);
        data.writeInt32(512);
        data.writeString8(String8(std::string(kQueryTextLength, 's').c_str()));
        return mManager->transact(10 /* SEND_QUERY */, data, &reply) == NO_ERROR &&
               reply.readString8().length() == kQueryTextLength;
    };
    auto cQuery = [queryBuffer]() {
        char* buf = queryBuffer->data();
        // The answer overwrites the buffer, so it is filled again before each query. The check for
        // 'q' proves the service answered: an untouched buffer would also have 511 characters.
        std::memset(buf, 's', kQueryTextLength);
        buf[kQueryTextLength] = '\0';
        return Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, 512, buf) == 0 &&
               std::strlen(buf) == kQueryTextLength && buf[0] == 'q';
    };
    // Static, so that cLaunch can use it without a capture.
    static char url[] = "http://example.test/app";

    const auto cKey = [] { return Nimbrel_SendKeyCode(1, 28, 0, 0) == 0; };
    const auto classKey = [this] { return mClassClient->SendKeyCode(1, 28, 0, 0) == 0; };
    const auto cLaunch = [] { return Nimbrel_LaunchBrowser(0, 0, 1280, 720, url, 1) == 0; };
    using C = CaseId;
    // The last field names the bare transaction a library row is set against, as BareQuery for
    // CSendQuery; rows with an empty one have no such counterpart.
    const Case all[] = {
        {C::Floor1Hop, "floor", "1-hop socket, 64 B", [this] { return pingPong(mFloor1); }, {}},
        {C::Floor2Hop, "floor", "2-hop epoll relay, 64 B", [this] { return pingPong(mFloor2); },
         {}},
        {C::DBusCall, "peer", "D-Bus method call, 64 B", mDBus, {}},
        {C::EmptyTransaction, "host binder", "empty transaction", echo(0), {}},
        {C::Transaction64, "host binder", "64-byte transaction", echo(64), {}},
        {C::TransactionWithBinder, "host binder", "transaction with a binder object",
         withObject(TAKE_BINDER, mLocalObject), {}},
        {C::NestedCallback, "host binder", "nested callback, binder in the call",
         withObject(CALL_BACK, mCallback), {}},
        {C::KeptCallback, "host binder", "nested callback on a kept binder", keptCallback, {}},
        {C::BareKeyEvent, "host binder", "bare SEND_KEY_EVENT transaction", bareKey, {}},
        {C::BareQuery, "host binder", "bare SEND_QUERY transaction, 512 B", bareQuery, {}},
        {C::CSendKeyCode, "library", "Nimbrel_SendKeyCode", cKey, C::BareKeyEvent},
        {C::ClassSendKeyCode, "library", "NimbrelClient::SendKeyCode", classKey, C::BareKeyEvent},
        {C::CSendQuery, "library", "Nimbrel_SendQuery, 512 B", cQuery, C::BareQuery},
        {C::CLaunchBrowser, "library", "Nimbrel_LaunchBrowser (query + command)", cLaunch, {}},
    };
    for (const Case& c : all) {
        // Without sd-bus there is no D-Bus caller, and no such case.
        if (c.call) mCases.push_back(c);
    }
}

}  // namespace nimbrel_bench
