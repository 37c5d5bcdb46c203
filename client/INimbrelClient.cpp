/*
 * Carries event and message callbacks from the service to a client over Binder. The proxy packs
 * the arguments into a Parcel and blocks in transact(); the stub in the client's process unpacks
 * them and calls the virtual method of the same name, whose int result travels back in the reply.
 * Both halves must agree on codes, descriptor and field order.
 */
#include "INimbrelClient.h"

#include <android/log.h>

#include "util_dbg.h"

using namespace android;

// These values travel between processes: NOTIFY_CALLBACK is 1, so the event is 2 and the message
// 3. Inserting or reordering entries would break a peer built with the old numbering.
enum {
    NOTIFY_CALLBACK = 1,
    ON_RECEIVE_EVENT,
    ON_RECEIVE_MESSAGE,
};

IMPLEMENT_META_INTERFACE(NimbrelClient, "halvex.INimbrelClient")

// ---- BpNimbrelClient ----

BpNimbrelClient::BpNimbrelClient(const sp<IBinder>& impl) : BpInterface<INimbrelClient>(impl) {}

BpNimbrelClient::~BpNimbrelClient() {}

int BpNimbrelClient::onReceiveEvent(int32_t evtType, int32_t index) {
    debugPrintf(2, "[NIMBREL]", "Send ON_RECEIVE_EVENT\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrelClient::getInterfaceDescriptor());
    data.writeInt32(evtType);
    data.writeInt32(index);
    // Flags of 0 make the call two-way, so the caller waits for the client's handler. If the
    // transaction fails, the empty reply reads as 0, the same as a handler that answered 0.
    remote()->transact(ON_RECEIVE_EVENT, data, &reply, 0);
    return reply.readInt32();
}

int BpNimbrelClient::onReceiveMessage(int32_t evtType, const char* msg) {
    Parcel data, reply;
    data.writeInterfaceToken(INimbrelClient::getInterfaceDescriptor());
    data.writeInt32(evtType);
    // A null text would reach the client as a malformed request.
    data.writeCString(msg != nullptr ? msg : "");
    remote()->transact(ON_RECEIVE_MESSAGE, data, &reply, 0);
    return reply.readInt32();
}

// ---- BnNimbrelClient ----

BnNimbrelClient::~BnNimbrelClient() {}

status_t BnNimbrelClient::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags) {
    switch (code) {
        case ON_RECEIVE_EVENT: {
            __android_log_print(ANDROID_LOG_VERBOSE, nullptr, "Receive ON_RECEIVE_EVENT\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t evtType = data.readInt32();
            int32_t index = data.readInt32();
            reply->writeInt32(onReceiveEvent(evtType, index));
            return NO_ERROR;
        }
        case ON_RECEIVE_MESSAGE: {
            __android_log_print(ANDROID_LOG_VERBOSE, nullptr, "Receive ON_RECEIVE_MESSAGE\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t evtType = data.readInt32();
            // The pointer refers to bytes inside the request Parcel, which is why it must not
            // outlive this call.
            const char* msg = data.readCString();
            // A text without its NUL inside the request is malformed.
            if (msg == nullptr) return BAD_VALUE;
            reply->writeInt32(onReceiveMessage(evtType, msg));
            return NO_ERROR;
        }
        case NOTIFY_CALLBACK:
            debugPrintf(2, "[NIMBREL]", "Receive NOTIFY_CALLBACK\n");
            return NO_ERROR;
        default:
            // BBinder answers the standard Binder requests, such as the descriptor query, and
            // rejects the rest.
            debugPrintf(1, "[WARNNING][NIMBREL]", "Receive unknown code(%08x)\n", code);
            return BBinder::onTransact(code, data, reply, flags);
    }
}
