/*
 * Carries the INimbrel calls across binder, with BpNimbrel as the caller's half and BnNimbrel as
 * the service's. A proxy method writes the interface token and its arguments into a parcel and
 * hands it to send(), which blocks until the other side has answered. There onTransact picks the
 * case by code, reads the same fields in the same order, calls the virtual method the service
 * implements and writes any result into the reply. The two halves share nothing but the codes and
 * that field order, so a change to one must be made in the other. The transaction's status is left
 * in a per-thread slot, since most proxy methods return void.
 */
#include "INimbrel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CallStatus.h"
#include "util_dbg.h"

using namespace android;

// These numbers are the wire protocol, counted up from 1, so SEND_QUERY travels as 10. A code put
// in the middle would shift all after it, and a peer built with the old list would run the wrong
// command; new ones belong at the end.
enum {
    DISCONNECT = 1,
    SEND_KEY_EVENT,
    SEND_MOUSE_EVENT,
    LOAD_PAGE,
    UNLOAD_PAGE,
    SET_PAGE_VISIBLE,
    SET_BROWSER_ENABLED,
    SET_BROWSER_URL,
    SEND_COMMAND,
    SEND_QUERY,
    ADD_EVENT_RECEPIENT,
    REMOVE_EVENT_RECEPIENT,
};

// Defines the descriptor and asInterface(), which interface_cast uses to make a BpNimbrel for a
// remote binder. The string is what writeInterfaceToken sends and checkInterface compares, so both
// processes must be built with the same one or requests end in PERMISSION_DENIED.
IMPLEMENT_META_INTERFACE(Nimbrel, "halvex.INimbrel")

namespace nimbrel_client {
namespace {
// One slot per thread, so that calls made at the same time on different threads cannot overwrite
// each other's outcome, and no lock is needed.
thread_local status_t tCallStatus = NO_ERROR;
}  // namespace

// Overwrites rather than collects: a failed call followed by a good one on the same thread, with
// no take between, leaves NO_ERROR.
void noteCallStatus(status_t status) { tCallStatus = status; }

// Must run on the thread that made the call, and before its next one. A second take in a row gives
// NO_ERROR, so an old failure is not blamed on a later call.
status_t takeCallStatus() {
    status_t status = tCallStatus;
    tCallStatus = NO_ERROR;
    return status;
}

}  // namespace nimbrel_client

namespace {

// Every command's transaction, with what it met noted for the C interface.
status_t send(const sp<IBinder>& remote, uint32_t code, const Parcel& data, Parcel* reply) {
    // Flags of 0 ask for a two-way call, so even a void command waits for the stub to finish. The
    // status therefore covers both a failed delivery and an error the stub returned, such as
    // BAD_VALUE.
    status_t status = remote->transact(code, data, reply, 0);
    nimbrel_client::noteCallStatus(status);
    return status;
}

// A null text goes out as "", so that the fields after it still arrive
// where the stub reads them.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Copies `text` of `len` characters into `buf` of `size` bytes, cut short so
// that its NUL always lands inside the buffer.
void copyBounded(char* buf, uint32_t size, const char* text, size_t len) {
    // Without this, size - 1 would wrap to the largest uint32_t and the NUL would be written into
    // a buffer that has no room for it.
    if (size == 0) return;
    // With size 8 and len 10, seven characters are copied and the NUL lands in buf[7]. The source
    // needs no NUL of its own, only len readable bytes.
    if (len > size - 1) len = size - 1;
    memcpy(buf, text, len);
    buf[len] = '\0';
}

}  // namespace

// ---- BpNimbrel ----

BpNimbrel::BpNimbrel(const sp<IBinder>& impl) : BpInterface<INimbrel>(impl) {}

BpNimbrel::~BpNimbrel() {}

void BpNimbrel::disconnect() {
    debugPrintf(3, "[NIMBREL]", "Send DISCONNECT\n");
    Parcel data, reply;
    // The token goes first because the stub's checkInterface reads it before any argument.
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    send(remote(), DISCONNECT, data, &reply);
}

int32_t BpNimbrel::SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                               int32_t index) {
    debugPrintf(3, "[NIMBREL]", "Send SEND_KEY_EVENT\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    // Unsigned values travel as int32 with their bits unchanged: 0xFFFFFFFF is written as -1 and
    // is 0xFFFFFFFF again once the stub stores it in a uint32_t.
    data.writeInt32(type);
    data.writeInt32(keyCode);
    data.writeInt32(modifiers);
    data.writeInt32(index);
    // A call that never reached the service answers failure, as one with
    // no service does: an empty reply would read as a result of 0.
    if (send(remote(), SEND_KEY_EVENT, data, &reply) != NO_ERROR) return -1;
    return reply.readInt32();
}

int32_t BpNimbrel::SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                                 uint32_t axisRel, uint32_t modifiers, int32_t index) {
    debugPrintf(3, "[NIMBREL]", "Send SEND_MOUSE_EVENT\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(type);
    data.writeInt32(btn);
    data.writeInt32(x);
    data.writeInt32(y);
    data.writeInt32(axisRel);
    data.writeInt32(modifiers);
    data.writeInt32(index);
    // The service may itself answer -1; only the noted status tells that apart from a call that
    // failed on the way.
    if (send(remote(), SEND_MOUSE_EVENT, data, &reply) != NO_ERROR) return -1;
    return reply.readInt32();
}

void BpNimbrel::LoadPage(const char* uri, int32_t index) {
    debugPrintf(3, "[NIMBREL]", "Send LOAD_PAGE\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    // Text first, then index, as the LOAD_PAGE case reads them. The text has variable length, so
    // swapping the two would make the stub read both wrongly.
    data.writeCString(orEmpty(uri));
    data.writeInt32(index);
    send(remote(), LOAD_PAGE, data, &reply);
}

void BpNimbrel::UnloadPage(int32_t index) {
    debugPrintf(3, "[NIMBREL]", "Send UNLOAD_PAGE\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(index);
    send(remote(), UNLOAD_PAGE, data, &reply);
}

void BpNimbrel::SetPageVisible(int32_t enable, int32_t index) {
    debugPrintf(3, "[NIMBREL]", "Send SetPageVisible\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(enable);
    data.writeInt32(index);
    send(remote(), SET_PAGE_VISIBLE, data, &reply);
}

void BpNimbrel::SetBrowserEnabled(int32_t enable, const char* uri) {
    debugPrintf(3, "[NIMBREL]", "Send SetBrowserEnabled\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(enable);
    // The service sees the same empty text for a null uri as for "", and cannot tell them apart.
    data.writeCString(orEmpty(uri));
    send(remote(), SET_BROWSER_ENABLED, data, &reply);
}

void BpNimbrel::SetBrowserUrl(const char* uri) {
    debugPrintf(3, "[NIMBREL]", "Send SetBrowserUrl\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeCString(orEmpty(uri));
    send(remote(), SET_BROWSER_URL, data, &reply);
}

void BpNimbrel::SendCommand(int32_t cmd, const char* args) {
    debugPrintf(3, "[NIMBREL]", "Send SendCommand\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(cmd);
    data.writeCString(orEmpty(args));
    send(remote(), SEND_COMMAND, data, &reply);
}

// The buffer goes both ways: its present text is sent as a seed, and the answer replaces it. On
// failure the buffer is left untouched, so callers learn of it from the noted status.
void BpNimbrel::SendQuery(int32_t query, uint32_t size, char* answer) {
    debugPrintf(3, "[NIMBREL]", "Send SendQuery\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    data.writeInt32(query);
    data.writeInt32(size);
    // Only the first `size` bytes are the caller's, NUL or not; the stub
    // cuts what does not fit. A null buffer is an empty seed with no room
    // for an answer.
    const size_t seed = answer == nullptr || size == 0 ? 0 : strnlen(answer, size);
    data.writeString8(String8(answer != nullptr ? answer : "", seed));
    status_t status = send(remote(), SEND_QUERY, data, &reply);
    // A null buffer skips only the copying back; the query has still been sent and carried out.
    if (status != NO_ERROR || answer == nullptr) return;

    String8 result = reply.readString8();
    // An empty result also leaves the buffer as the caller filled it, seed included.
    if (result.length() > 0) {
        copyBounded(answer, size, result.c_str(), strnlen(result.c_str(), result.length()));
    }
}

void BpNimbrel::AddEvRx() {
    debugPrintf(3, "[NIMBREL]", "Send AddEventRecipient\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    send(remote(), ADD_EVENT_RECEPIENT, data, &reply);
    // The result is only logged; a failed transaction reaches the caller through the noted status
    // alone.
    uint32_t ret = reply.readInt32();
    debugPrintf(3, "[NIMBREL]", "Get ret:%u\n", ret);
}

void BpNimbrel::RemoveEvRx() {
    debugPrintf(3, "[NIMBREL]", "Send RemoveEventRecipient\n");
    Parcel data, reply;
    data.writeInterfaceToken(INimbrel::getInterfaceDescriptor());
    send(remote(), REMOVE_EVENT_RECEPIENT, data, &reply);
    uint32_t ret = reply.readInt32();
    debugPrintf(3, "[NIMBREL]", "Get ret:%u\n", ret);
}

// ---- BnNimbrel ----

BnNimbrel::~BnNimbrel() {}

// Runs in the service's process. The returned status becomes the result of the caller's
// transact(), while a method's own result travels in the reply, so a command that answers failure
// still returns NO_ERROR here.
status_t BnNimbrel::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                               uint32_t flags) {
    switch (code) {
        case DISCONNECT: {
            debugPrintf(3, "[NIMBREL]", "Receive DISCONNECT\n");
            // Besides comparing the descriptor, this moves the read position past the token; the
            // argument reads that follow depend on it.
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            disconnect();
            return NO_ERROR;
        }
        case SEND_KEY_EVENT: {
            debugPrintf(3, "[NIMBREL]", "Receive SEND_KEY_EVENT\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            // Fields are read into locals first because C++ does not fix the order in which call
            // arguments are evaluated; reads placed inside the call could swap them.
            uint32_t type = data.readInt32();
            uint32_t keyCode = data.readInt32();
            uint32_t modifiers = data.readInt32();
            int32_t index = data.readInt32();
            reply->writeInt32(SendKeyCode(type, keyCode, modifiers, index));
            return NO_ERROR;
        }
        case SEND_MOUSE_EVENT: {
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            uint32_t type = data.readInt32();
            uint32_t btn = data.readInt32();
            uint32_t x = data.readInt32();
            uint32_t y = data.readInt32();
            uint32_t axisRel = data.readInt32();
            uint32_t modifiers = data.readInt32();
            int32_t index = data.readInt32();
            reply->writeInt32(SendMouseCode(type, btn, x, y, axisRel, modifiers, index));
            return NO_ERROR;
        }
        case LOAD_PAGE: {
            debugPrintf(3, "[NIMBREL]", "Receive LOAD_PAGE\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            // The pointer leads into the request's own data and is not a copy, so an
            // implementation that keeps the text after returning must copy it.
            const char* uri = data.readCString();
            int32_t index = data.readInt32();
            // A text without its NUL inside the request is malformed.
            if (uri == nullptr) return BAD_VALUE;
            LoadPage(uri, index);
            return NO_ERROR;
        }
        case UNLOAD_PAGE: {
            debugPrintf(3, "[NIMBREL]", "Receive UNLOAD_PAGE\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            UnloadPage(data.readInt32());
            return NO_ERROR;
        }
        case SET_PAGE_VISIBLE: {
            debugPrintf(3, "[NIMBREL]", "Receive SET_VISIBLE\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t enable = data.readInt32();
            int32_t index = data.readInt32();
            SetPageVisible(enable, index);
            return NO_ERROR;
        }
        case SET_BROWSER_ENABLED: {
            debugPrintf(3, "[NIMBREL]", "Receive SET_BROWSER_ENABLED\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t enable = data.readInt32();
            const char* uri = data.readCString();
            // The proxy sends "" for a null text, so null here does not stand for a text left out:
            // the string could not be read.
            if (uri == nullptr) return BAD_VALUE;
            SetBrowserEnabled(enable, uri);
            return NO_ERROR;
        }
        case SET_BROWSER_URL: {
            debugPrintf(3, "[NIMBREL]", "Receive SET_BROWSER_URL\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            const char* uri = data.readCString();
            if (uri == nullptr) return BAD_VALUE;
            SetBrowserUrl(uri);
            return NO_ERROR;
        }
        case SEND_COMMAND: {
            debugPrintf(3, "[NIMBREL]", "Receive SEND_COMMAND\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t cmd = data.readInt32();
            const char* args = data.readCString();
            if (args == nullptr) return BAD_VALUE;
            SendCommand(cmd, args);
            return NO_ERROR;
        }
        case SEND_QUERY: {
            debugPrintf(3, "[NIMBREL]", "Receive SEND_QUERY\n");
            if (!data.checkInterface(this)) return PERMISSION_DENIED;
            int32_t query = data.readInt32();
            uint32_t size = data.readInt32();
            String8 answerIN = data.readString8();

            // The size is the remote caller's choice: one request must not
            // make this process allocate at will, and no reply carries more.
            // Answered as a size that could not be allocated, with its own line.
            if (size > kMaxQuerySize) {
                // The limit also guards the size + 1 below, which is 32-bit arithmetic and would
                // wrap to 0 for a size of 0xFFFFFFFF.
                printf("###  BnNimbrel::%s[%4d], SEND_QUERY: size %u is more than a "
                       "transaction carries!\n",
                       __func__, __LINE__, size);
                return NO_MEMORY;
            }
            // One byte more than asked, so even a size of 0 has a text.
            char* answer = static_cast<char*>(malloc(size + 1));
            if (answer == nullptr) {
                printf("###  BnNimbrel::%s[%4d], SEND_QUERY: cannot allocate memory!\n",
                       __func__, __LINE__);
                return NO_MEMORY;
            }
            // Zeroed so that a service which writes nothing, given no seed, answers an empty text
            // rather than leftover heap bytes.
            memset(answer, 0, size + 1);
            if (answerIN.length() > 0) {
                // For a size of 4 and a seed of "abcdef", the proxy sends "abcd" and the service
                // finds "abc" and a NUL. If it leaves the buffer alone, the seed goes back as the
                // answer.
                copyBounded(answer, size, answerIN.c_str(),
                            strnlen(answerIN.c_str(), answerIN.length()));
            }
            SendQuery(query, size, answer);
            // Read as text within the `size` bytes the service was given.
            reply->writeString8(String8(answer, strnlen(answer, size)));
            // The reply holds its own copy by now. The buffer ends with this request, so SendQuery
            // must not keep the pointer.
            free(answer);
            return NO_ERROR;
        }
        default:
            debugPrintf(3, "[NIMBREL]", "Receive unknown code(%08x)\n", code);
            // The base class answers binder's standard requests, such as the one for the interface
            // descriptor, and returns UNKNOWN_TRANSACTION for codes it does not know.
            return BBinder::onTransact(code, data, reply, flags);
    }
}
