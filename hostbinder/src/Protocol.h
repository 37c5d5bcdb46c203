// The host binder's wire: frames between a process and the hub, and on a
// lane between two threads of two processes.
//
// Every frame starts with a FrameHeader (total size, type) and is followed by
// the fixed part of its type and, for transactions, replies and lane frames,
// a payload (Frames.h gives each kind its type, its decode and its encode).
// All values are native-endian: hub and peers run on one machine. A process
// writes every frame to the hub on its process connection (so its frames
// reach the hub in the order it wrote them, whatever thread wrote them); the
// hub writes to each thread on that thread's connection. Lane frames go on
// the lane's socket pair alone and the hub never sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hostbinder {

constexpr uint32_t kProtocolVersion = 2;

// The largest parcel a transaction or reply may carry.
constexpr uint32_t kMaxTransactionData = 1u << 20;
constexpr uint32_t kMaxTransactionObjects = 1u << 14;
constexpr uint32_t kMaxFrame = 64 + kMaxTransactionData + kMaxTransactionObjects * 4;
// Frames the hub keeps queued for a peer that does not read, before it
// disconnects that peer.
constexpr size_t kMaxQueuedBytes = 8u << 20;

enum MsgType : uint32_t {
    // process -> hub
    MSG_HELLO_PROCESS = 1,  // on the process connection, answered by MSG_WELCOME
    MSG_HELLO_THREAD = 2,   // on a thread connection, answered by MSG_THREAD_READY
    MSG_TRANSACTION = 3,
    MSG_REPLY = 4,          // answers the newest transaction the thread serves
    MSG_WORK_DONE = 5,      // a pool thread finished one-way or notice work
    MSG_ACK = 6,            // a delivered message with objects has been read
    MSG_RELEASE_HANDLE = 7,
    MSG_LINK_DEATH = 8,
    MSG_UNLINK_DEATH = 9,
    MSG_SET_MAX_THREADS = 10,
    MSG_POKE = 11,          // hand a pool thread a MSG_NOOP (local notices wait)

    // hub -> process
    MSG_WELCOME = 100,
    MSG_THREAD_READY = 101,
    MSG_DELIVER_TXN = 102,
    MSG_DELIVER_REPLY = 103,
    MSG_DEATH_NOTICE = 104,
    MSG_NODE_RELEASE = 105,
    MSG_NOOP = 106,         // pool work that only wakes the thread
    MSG_REVOKE_GRANT = 107, // pool work: a peer's handle no longer names our node
    MSG_FORGET_PEER = 108,  // pool work: a peer is gone, with every grant it had

    // on a lane, between two threads of two processes (no hub)
    LANE_TXN = 200,
    LANE_REPLY = 201,
    LANE_VIA_HUB = 202,     // until its reply, what comes back may come through the hub
};

// Set by the hub on work it hands to a pool thread when the process should
// start one more pool thread.
constexpr uint32_t HUB_SPAWN_LOOPER = 1u << 0;
// On a delivered transaction: the receiver records the grant it names
// (the sender's process and handle, for the target node).
constexpr uint32_t HUB_GRANT = 1u << 1;
// On a delivered transaction or reply: one descriptor came with the frame,
// an end of the lane it names.
constexpr uint32_t HUB_LANE_END = 1u << 2;
// On a delivered reply: the handle called is granted in the target's
// process, which the reply names; later calls may go on a lane.
constexpr uint32_t HUB_GRANTED = 1u << 3;

// On a reply: the serving process did not take the lane it was offered.
constexpr uint32_t REPLY_LANE_REFUSED = 1u << 0;

// A thread has at most this many lanes of its own, one per process it calls.
constexpr size_t kMaxLanesPerThread = 64;

struct FrameHeader {
    uint32_t size;  // of the whole frame, header included
    uint32_t type;
};

struct HelloProcess {
    uint32_t version;
    uint32_t maxThreads;
};

struct Welcome {
    uint64_t procId;
    int32_t pid;
    uint32_t reserved;
};

struct HelloThread {
    uint64_t procId;
    uint32_t threadNo;
    uint32_t looper;  // 1 when the thread serves the pool
    uint32_t lane;    // the lane whose serving end the thread reads, or 0
    uint32_t reserved;
};

// `lane`, when not 0, claims that the thread on the lane's other end waits
// in a call the sender serves: the hub routes what comes back to that thread.
struct TxnHeader {
    uint32_t threadNo;
    int32_t handle;
    uint32_t code;
    uint32_t flags;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t lane;
    uint32_t reserved;
};

// With `lane` not 0: the reply to the call that came on that lane, sent
// through the hub because it carries objects.
struct ReplyHeader {
    uint32_t threadNo;
    int32_t status;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t lane;
    uint32_t flags;  // REPLY_*
};

struct ThreadOnly {
    uint32_t threadNo;
    uint32_t reserved;
};

struct Ack {
    uint64_t msgId;
};

struct HandleCount {
    int32_t handle;
    uint32_t count;
};

struct MaxThreads {
    uint32_t maxThreads;
    uint32_t reserved;
};

struct DeliverTxn {
    uint64_t msgId;
    uint64_t target;  // the receiver's own node id
    int32_t callingPid;
    uint32_t callingUid;
    uint32_t code;
    uint32_t flags;
    uint32_t hubFlags;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t viaLane;     // routed to a thread that waits on this lane, or 0
    uint64_t senderProc;  // the calling process, as the hub numbers processes
    int32_t senderHandle; // HUB_GRANT: the sender's handle for the target
    uint32_t newLane;     // HUB_LANE_END: the lane whose serving end came with it
};

struct DeliverReply {
    uint64_t msgId;
    int32_t status;
    uint32_t dataSize;
    uint32_t objectCount;
    uint32_t hubFlags;
    uint32_t viaLane;   // the reply to a call made on this lane, or 0
    uint32_t newLane;   // HUB_LANE_END: the lane whose calling end came with it
    uint64_t peerProc;  // HUB_GRANTED, HUB_LANE_END: the process called
    int32_t peerPid;    // HUB_LANE_END: who holds the lane's other end
    uint32_t peerUid;
};

// Pool work: `handle` of process `peerProc` no longer names anything here.
struct RevokeGrant {
    uint64_t peerProc;
    int32_t handle;
    uint32_t hubFlags;
};

// Pool work: process `peerProc` is gone.
struct ForgetPeer {
    uint64_t peerProc;
    uint32_t reserved;
    uint32_t hubFlags;
};

// Lane frames. A lane's target is the sender's handle; its receiver looks it
// up in the grants the hub gave it for the lane's peer.
struct LaneTxn {
    int32_t handle;
    uint32_t code;
    uint32_t flags;
    uint32_t dataSize;
};

struct LaneReply {
    int32_t status;
    uint32_t dataSize;
};

struct LaneViaHub {
    uint32_t reserved;
    uint32_t reserved2;
};

struct DeathNotice {
    int32_t handle;
    uint32_t hubFlags;
};

struct Noop {
    uint32_t reserved;
    uint32_t hubFlags;
};

struct NodeRelease {
    uint64_t nodeId;
    uint32_t count;
    uint32_t hubFlags;
};

// A binder object inside parcel data, at an offset listed in the object table.
enum ObjectKind : uint32_t {
    OBJECT_NULL = 0x6c6c756e,    // "null"
    OBJECT_LOCAL = 0x6c636f6c,   // "locl": value is the sender's node id
    OBJECT_HANDLE = 0x646e6168,  // "hand": value is a handle of the sender
};

struct FlatObject {
    uint32_t kind;
    uint32_t reserved;
    uint64_t value;
};
static_assert(sizeof(FlatObject) == 16, "flat objects are 16 bytes");

// Status numbers as the framework numbers them; the library ties each to
// utils/Errors.h (Internal.h), the hub, which has no framework, uses these.
constexpr int32_t kStatusOk = 0;
constexpr int32_t kStatusPermissionDenied = -1;
constexpr int32_t kStatusNoMemory = -12;
constexpr int32_t kStatusAlreadyExists = -17;
constexpr int32_t kStatusBadValue = -22;
constexpr int32_t kStatusDeadObject = -32;
constexpr int32_t kStatusUnknownTransaction = -74;
constexpr int32_t kStatusFailedTransaction = static_cast<int32_t>(0x80000000u + 2);

// Transaction flags the hub reads.
constexpr uint32_t kTxnFlagOneway = 1;

constexpr uint32_t packChars(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// What the hub answers on handle 0: the service manager (codes as the
// proxy in IServiceManager.cpp sends them) and its own record of processes.
constexpr const char16_t* kServiceManagerDescriptor = u"android.os.IServiceManager";
constexpr uint32_t SM_GET_SERVICE = 1;
constexpr uint32_t SM_CHECK_SERVICE = 2;
constexpr uint32_t SM_ADD_SERVICE = 3;
constexpr uint32_t SM_LIST_SERVICES = 4;
constexpr uint32_t SM_PING = packChars('_', 'P', 'N', 'G');
constexpr uint32_t SM_INTERFACE = packChars('_', 'N', 'T', 'F');
constexpr uint32_t HUB_PROCS_TRANSACTION = packChars('_', 'P', 'R', 'C');
// Token and a name; the answer is the pid of the process that published the
// name, 0 when none did: a tool that waits on a service says whom it waits on.
constexpr uint32_t SM_SERVICE_PID = packChars('_', 'S', 'P', 'D');

// One row of the answer to HUB_PROCS_TRANSACTION, after a count word.
struct ProcRecord {
    int32_t pid;
    int32_t threads;
    int32_t nodes;
    int32_t handles;
    // Lanes it calls on and lanes it serves; -1 from a hub that did not say.
    // They follow all the records, so a reader of the four fields alone
    // still reads a reply that has them.
    int32_t lanesOut = -1;
    int32_t lanesIn = -1;
};
class PlainWriter;
void writeProcRecords(const std::vector<ProcRecord>& records, PlainWriter* out);
// Reads what writeProcRecords wrote; false when the data is cut short.
bool readProcRecords(const uint8_t* data, size_t size, std::vector<ProcRecord>* records);

// ---- frames ----

// Builds one frame: header, fixed part, then optional payloads.
std::vector<uint8_t> makeFrame(uint32_t type, const void* fixed, size_t fixedSize,
                               const void* data = nullptr, size_t dataSize = 0,
                               const void* extra = nullptr, size_t extraSize = 0);

template <typename T>
std::vector<uint8_t> makeFrame(uint32_t type, const T& fixed) {
    return makeFrame(type, &fixed, sizeof fixed);
}

// Fixed part of the frame of `type`, or 0 when the type is unknown.
size_t fixedSizeOf(uint32_t type);

// A frame's payload after its fixed part, seen as parcel data and offsets.
struct ParcelView {
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    const uint32_t* offsets = nullptr;  // may be unaligned: read with memcpy
    size_t objectCount = 0;
    uint32_t offsetAt(size_t i) const;
};

// Checks that `payloadSize` bytes hold exactly `dataSize` bytes and
// `objectCount` offsets (else kBadSizes), and that the objects lie inside the
// data, 4-aligned, ascending and without overlap (else kBadObjects). Fills
// `view` when all hold.
enum class PayloadCheck { Ok, BadSizes, BadObjects };
PayloadCheck checkParcelPayload(const uint8_t* payload, size_t payloadSize, uint32_t dataSize,
                                uint32_t objectCount, ParcelView* view);

// Reads a FlatObject at a checked offset.
FlatObject objectAt(const ParcelView& view, size_t index);

// One frame as the reader holds it: valid until the reader is next fed.
struct FrameView {
    const uint8_t* data = nullptr;  // the whole frame, header included
    size_t size = 0;
    uint32_t type() const {
        FrameHeader header;
        std::memcpy(&header, data, sizeof header);
        return header.type;
    }
    const uint8_t* body() const { return data + sizeof(FrameHeader); }
    size_t bodySize() const { return size - sizeof(FrameHeader); }
    // The fixed part of the frame's type, when the body holds it.
    template <typename T>
    bool fixed(T* out) const;
};

// Splits a byte stream into frames: the one reader of the wire, for the hub,
// a thread's connection and the greeting. Feed it with push() (bytes read
// elsewhere) or by reading into room() and commit(); take frames with next()
// until it returns None. A frame whose declared size is above kMaxFrame is
// reported as oversized and its bytes skipped.
//
// Its buffer is raw memory (never zeroed before a read fills it), grown by
// moving only the bytes held. A large buffer whose frame is consumed goes
// to a few spares the process keeps (setSpares), so the next large frame
// reads into memory already there instead of new pages.
class FrameReader {
public:
    enum class Result { None, Frame, Oversized, Broken };
    FrameReader() = default;
    ~FrameReader();
    FrameReader(FrameReader&& other) noexcept;
    FrameReader& operator=(FrameReader&& other) noexcept;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void push(const uint8_t* bytes, size_t len);
    // Room to read into: `*len` bytes at the result, at least a chunk, and
    // twice what is held while a frame begun needs more (never more than it
    // declares), so the buffer grows as the frame's bytes come. A spare
    // buffer, when one is kept, serves a large frame at once.
    uint8_t* room(size_t* len);
    void commit(size_t len);
    // Frame: `frame` is one whole frame. Oversized: `frame` is the frame's
    // first bytes (its header and fixed part) and the rest is skipped.
    // Broken: a size below a header; the stream cannot be resynchronised.
    Result next(FrameView* frame);
    // Bytes held that are not yet a whole frame.
    size_t pending() const { return mEnd - mStart; }
    // The buffer's size now (what the reader holds in memory).
    size_t capacity() const { return mCap; }

    // A reader's buffer taken from it with the frames in it (takeBuffer),
    // so that a frame's bytes can wait to be sent without being copied; it
    // goes to the spares when dropped.
    class Held {
    public:
        Held() = default;
        ~Held() {
            if (mData != nullptr) reset();
        }
        Held(Held&& other) noexcept : mData(other.mData), mCap(other.mCap) {
            other.mData = nullptr;
            other.mCap = 0;
        }
        Held& operator=(Held&& other) noexcept {
            if (this != &other) {
                reset();
                mData = other.mData;
                mCap = other.mCap;
                other.mData = nullptr;
                other.mCap = 0;
            }
            return *this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        explicit operator bool() const { return mData != nullptr; }
        void reset();

    private:
        friend class FrameReader;
        uint8_t* mData = nullptr;
        size_t mCap = 0;
    };
    // Hands over the buffer that holds `inside` (a frame next() gave), when
    // it is a large one: what that frame and those before it lay in stays
    // where it is, in `*out`; what is held after them moves to new room.
    // False (nothing changed) for a small buffer, or one `inside` is not in.
    bool takeBuffer(const uint8_t* inside, Held* out);

    // How many large buffers the process keeps for its readers, 2 unless
    // set; 0 gives every large buffer back at once. The hub, with a reader
    // per connection, sets its own bound.
    static void setSpares(size_t count);
    // Bytes the spares hold now.
    static size_t spareBytes();

private:
    void compact();
    // Makes the buffer at least `want` bytes, keeping what it holds.
    void grow(size_t want);
    void release();
    // Keeps a large buffer as a spare, or frees it.
    static void keepOrFree(uint8_t* buf, size_t cap);

    uint8_t* mBuf = nullptr;  // malloc'd, mCap bytes
    size_t mCap = 0;
    size_t mStart = 0;
    size_t mEnd = 0;
    size_t mSkip = 0;
};

template <typename T>
bool FrameView::fixed(T* out) const {
    if (bodySize() < sizeof(T)) return false;
    std::memcpy(out, body(), sizeof(T));
    return true;
}

// ---- parcel-format helpers for the hub (which has no Parcel) ----

class PlainWriter {
public:
    void writeInt32(int32_t v);
    void writeString16(const std::u16string& s);
    void writeInterfaceToken(const std::u16string& descriptor);
    // Appends a flat object and records its offset.
    void writeObject(const FlatObject& obj);
    const std::vector<uint8_t>& data() const { return mData; }
    const std::vector<uint32_t>& offsets() const { return mOffsets; }

private:
    std::vector<uint8_t> mData;
    std::vector<uint32_t> mOffsets;
};

class PlainReader {
public:
    explicit PlainReader(const ParcelView& view) : mView(view) {}
    bool readInt32(int32_t* v);
    bool readString16(std::u16string* s);
    // The object at the current position, which must be in the object table.
    bool readObject(FlatObject* obj, size_t* index);
    bool readInterfaceToken(std::u16string* descriptor);

private:
    const ParcelView& mView;
    size_t mPos = 0;
};

std::string toUtf8(const std::u16string& s);

}  // namespace hostbinder
