/*
 * Implements the handshake that gives a client its manager object. The proxy sends the client's
 * callback binder in one CONNECT transaction; the stub rebuilds the interface, calls the connect()
 * of its subclass and returns the resulting binder in the reply.
 */
#include "INimbrelService.h"

#include "util_dbg.h"

using namespace android;

enum {
    CONNECT = 1,
};

// writeInterfaceToken() sends this descriptor and checkInterface() compares it, so both processes
// need the identical string.
IMPLEMENT_META_INTERFACE(NimbrelService, "halvex.INimbrelService")

// ---- BpNimbrelService ----

BpNimbrelService::BpNimbrelService(const sp<IBinder>& impl)
    : BpInterface<INimbrelService>(impl) {}

BpNimbrelService::~BpNimbrelService() {}

sp<INimbrel> BpNimbrelService::connect(const sp<INimbrelClient>& nimbrelClient) {
    debugPrintf(2, "[NIMBREL]", "Send CONNECT\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrelService::getInterfaceDescriptor());
    data.writeStrongBinder(binderOf(nimbrelClient));
    // After a failed transaction the reply is empty and reads as null.
    remote()->transact(CONNECT, data, &reply, 0);
    // Across processes the cast wraps the received handle in a BpNimbrel; within one process it
    // yields the local object itself.
    return interface_cast<INimbrel>(reply.readStrongBinder());
}

// ---- BnNimbrelService ----

BnNimbrelService::~BnNimbrelService() {}

status_t BnNimbrelService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    switch (code) {
        case CONNECT: {
            debugPrintf(2, "[NIMBREL]", "Receive CONNECT\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            // A null binder in the request casts to a null client, so an implementation of
            // connect() has to be ready for one.
            sp<INimbrelClient> nimbrelClient =
                interface_cast<INimbrelClient>(data.readStrongBinder());
            sp<INimbrel> nimbrel = connect(nimbrelClient);
            reply->writeStrongBinder(binderOf(nimbrel));
            return NO_ERROR;
        }
        default:
            debugPrintf(2, "[NIMBREL]", "Receive unknown code(%08x)\n", code);
            return BBinder::onTransact(code, data, reply, flags);
    }
}
