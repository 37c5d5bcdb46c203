/*
 * Builds and parses the length-prefixed frames of the hub protocol, checks the parcel payloads
 * inside them, and reads and writes the plain parcel format. Incoming bytes enter a FrameReader
 * either by push(), or by a read into room() followed by commit(); next() then hands out views
 * that point into the reader's own buffer. A payload goes through checkParcelPayload(), whose
 * ParcelView is what objectAt() and PlainReader work from. Readers share one locked, process-wide
 * list of large spare buffers. A FrameReader itself takes no lock.
 */
#include "Protocol.h"

#include "ParcelFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>

namespace hostbinder {

// The size in the header counts the header itself, which is why next() calls a smaller size
// Broken. The parts follow each other with no padding, in the order fixed, data, extra. Each
// part's pointer may be null when its size is 0, since the copy is then skipped.
std::vector<uint8_t> makeFrame(uint32_t type, const void* fixed, size_t fixedSize,
                               const void* data, size_t dataSize, const void* extra,
                               size_t extraSize) {
    FrameHeader header{static_cast<uint32_t>(sizeof(FrameHeader) + fixedSize + dataSize + extraSize),
                       type};
    std::vector<uint8_t> frame(header.size);
    uint8_t* p = frame.data();
    std::memcpy(p, &header, sizeof header);
    p += sizeof header;
    if (fixedSize) std::memcpy(p, fixed, fixedSize);
    p += fixedSize;
    if (dataSize) std::memcpy(p, data, dataSize);
    p += dataSize;
    if (extraSize) std::memcpy(p, extra, extraSize);
    return frame;
}

// A type not listed gives 0, so for an oversized frame of unknown type next() keeps the header
// alone.
size_t fixedSizeOf(uint32_t type) {
    switch (type) {
        case MSG_HELLO_PROCESS: return sizeof(HelloProcess);
        case MSG_HELLO_THREAD: return sizeof(HelloThread);
        case MSG_TRANSACTION: return sizeof(TxnHeader);
        case MSG_REPLY: return sizeof(ReplyHeader);
        case MSG_WORK_DONE: return sizeof(ThreadOnly);
        case MSG_ACK: return sizeof(Ack);
        case MSG_RELEASE_HANDLE:
        case MSG_LINK_DEATH:
        case MSG_UNLINK_DEATH: return sizeof(HandleCount);
        case MSG_SET_MAX_THREADS: return sizeof(MaxThreads);
        case MSG_POKE: return sizeof(ThreadOnly);
        case MSG_WELCOME: return sizeof(Welcome);
        case MSG_THREAD_READY: return sizeof(ThreadOnly);
        case MSG_DELIVER_TXN: return sizeof(DeliverTxn);
        case MSG_DELIVER_REPLY: return sizeof(DeliverReply);
        case MSG_DEATH_NOTICE: return sizeof(DeathNotice);
        case MSG_NODE_RELEASE: return sizeof(NodeRelease);
        case MSG_NOOP: return sizeof(Noop);
        case MSG_REVOKE_GRANT: return sizeof(RevokeGrant);
        case MSG_FORGET_PEER: return sizeof(ForgetPeer);
        case LANE_TXN: return sizeof(LaneTxn);
        case LANE_REPLY: return sizeof(LaneReply);
        case LANE_VIA_HUB: return sizeof(LaneViaHub);
        default: return 0;
    }
}

// Copied bytewise because the offsets start right after the data, whose size need not be a
// multiple of 4, so the pointer may be unaligned.
uint32_t ParcelView::offsetAt(size_t i) const {
    uint32_t off;
    std::memcpy(&off, reinterpret_cast<const uint8_t*>(offsets) + i * sizeof off, sizeof off);
    return off;
}

// Accepts a payload only when data and offset table fill it exactly and the objects are 4-aligned,
// ascending, inside the data and not overlapping. `view` is written only on Ok. With 40 bytes of
// data and 16-byte objects, offsets 0 and 16 pass; 0 and 12 fail because 12 is below the first
// object's end, and 0 and 28 fail because only 12 bytes are left.
PayloadCheck checkParcelPayload(const uint8_t* payload, size_t payloadSize, uint32_t dataSize,
                                uint32_t objectCount, ParcelView* view) {
    if (dataSize > kMaxTransactionData || objectCount > kMaxTransactionObjects) {
        return PayloadCheck::BadSizes;
    }
    // cppcheck 2.10 gives up on this line ("cyclic reverse analysis"); the sum cannot overflow.
    // cppcheck-suppress cppcheckError
    size_t need = size_t{dataSize} + size_t{objectCount} * sizeof(uint32_t);
    if (need != payloadSize) return PayloadCheck::BadSizes;
    ParcelView v;
    v.data = payload;
    v.dataSize = dataSize;
    v.offsets = reinterpret_cast<const uint32_t*>(payload + dataSize);
    v.objectCount = objectCount;
    size_t end = 0;
    for (size_t i = 0; i < objectCount; ++i) {
        // The test of off against dataSize must come before the subtraction, which would otherwise
        // wrap for an offset past the data.
        size_t off = v.offsetAt(i);
        // Subtract rather than add: off + 16 wraps a 32-bit size_t for an
        // offset near 2^32.
        if (off % 4 != 0 || off < end || off > dataSize || dataSize - off < sizeof(FlatObject)) {
            return PayloadCheck::BadObjects;
        }
        end = off + sizeof(FlatObject);
    }
    *view = v;
    return PayloadCheck::Ok;
}

// Checks no bounds: `index` must be below objectCount and the view one that checkParcelPayload()
// accepted.
FlatObject objectAt(const ParcelView& view, size_t index) {
    FlatObject obj;
    std::memcpy(&obj, view.data + view.offsetAt(index), sizeof obj);
    return obj;
}

// ---- FrameReader ----

namespace {
// Room kept for small frames; a larger one grows the buffer for itself only.
constexpr size_t kReadChunk = size_t{16} * 1024;

// Large buffers given back by readers whose frame is consumed, for the next
// large frame of any reader of the process. Taken and given only around a
// large frame: small frames never reach the lock.
struct Spares {
    std::mutex lock;
    // How many buffers may wait in `blocks`; 0 keeps none. Both are touched only under `lock`.
    size_t max = 2;
    std::vector<std::pair<uint8_t*, size_t>> blocks;  // buffer, its size
};

Spares& spares() {
    // Never destroyed: a reader may give its buffer back as the process exits.
    static Spares* const s = new Spares;
    return *s;
}
}  // namespace

FrameReader::~FrameReader() { release(); }

// The source is left with no buffer and nothing to skip, so its destructor frees nothing and it
// can be used again as an empty reader.
FrameReader::FrameReader(FrameReader&& other) noexcept
    : mBuf(other.mBuf),
      mCap(other.mCap),
      mStart(other.mStart),
      mEnd(other.mEnd),
      mSkip(other.mSkip) {
    other.mBuf = nullptr;
    other.mCap = other.mStart = other.mEnd = other.mSkip = 0;
}

FrameReader& FrameReader::operator=(FrameReader&& other) noexcept {
    // Without this test a self-move would release the very buffer it is about to keep.
    if (this != &other) {
        release();
        mBuf = other.mBuf;
        mCap = other.mCap;
        mStart = other.mStart;
        mEnd = other.mEnd;
        mSkip = other.mSkip;
        other.mBuf = nullptr;
        other.mCap = other.mStart = other.mEnd = other.mSkip = 0;
    }
    return *this;
}

void FrameReader::setSpares(size_t count) {
    Spares& s = spares();
    std::lock_guard<std::mutex> hold(s.lock);
    s.max = count;
    while (s.blocks.size() > count) {
        std::free(s.blocks.back().first);
        s.blocks.pop_back();
    }
}

// Counts the capacity of the waiting buffers, not that of buffers still in a reader or a Held.
size_t FrameReader::spareBytes() {
    Spares& s = spares();
    std::lock_guard<std::mutex> hold(s.lock);
    size_t bytes = 0;
    for (const auto& block : s.blocks) bytes += block.second;
    return bytes;
}

// Ends the ownership of `buf`, which must come from malloc or realloc. Only buffers above
// kReadChunk can become spares, a fact grow() relies on; when the list is full the buffer is
// freed, after the lock is dropped.
void FrameReader::keepOrFree(uint8_t* buf, size_t cap) {
    if (buf == nullptr) return;
    if (cap > kReadChunk) {
        Spares& s = spares();
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.blocks.size() < s.max) {
            s.blocks.emplace_back(buf, cap);
            return;
        }
    }
    std::free(buf);
}

// mSkip is left as it is: compact() can come here while the rest of an oversized frame is still to
// be dropped.
void FrameReader::release() {
    keepOrFree(mBuf, mCap);
    mBuf = nullptr;
    mCap = mStart = mEnd = 0;
}

void FrameReader::Held::reset() {
    keepOrFree(mData, mCap);
    mData = nullptr;
    mCap = 0;
}

// Hands the whole buffer to `out` instead of copying a large frame out of it. `inside` must point
// into the part next() has already consumed, and views into that buffer stay good for as long as
// `out` holds it. The unread bytes move to a fresh buffer: with mStart 100000 and mEnd 100050, 50
// bytes are copied into one of 16384. On false neither the reader nor `out` has changed.
bool FrameReader::takeBuffer(const uint8_t* inside, Held* out) {
    if (mBuf == nullptr || mCap <= kReadChunk) return false;
    const auto at = reinterpret_cast<uintptr_t>(inside);
    const auto begin = reinterpret_cast<uintptr_t>(mBuf);
    if (at < begin || at >= begin + mStart) return false;
    const size_t held = mEnd - mStart;
    const size_t cap = std::max(kReadChunk, held);
    auto* fresh = static_cast<uint8_t*>(std::malloc(cap));
    if (fresh == nullptr) return false;
    if (held > 0) std::memcpy(fresh, mBuf + mStart, held);
    // Reached only once nothing can fail any more, so what `out` held before is not lost on a
    // false return.
    out->reset();
    out->mData = mBuf;
    out->mCap = mCap;
    mBuf = fresh;
    mCap = cap;
    mStart = 0;
    mEnd = held;
    return true;
}

// Makes the capacity at least `want`, keeping the mEnd bytes held. A reader going from a small to
// a large buffer tries the largest spare first; if even that is too small, it becomes the buffer
// that is enlarged below.
void FrameReader::grow(size_t want) {
    // The held bytes are at the front (compact() ran).
    if (want > kReadChunk && mCap <= kReadChunk) {
        uint8_t* spare = nullptr;
        size_t spareCap = 0;
        {
            Spares& s = spares();
            std::lock_guard<std::mutex> hold(s.lock);
            auto largest = s.blocks.end();
            for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it) {
                if (largest == s.blocks.end() || it->second > largest->second) largest = it;
            }
            if (largest != s.blocks.end()) {
                std::tie(spare, spareCap) = *largest;
                s.blocks.erase(largest);
            }
        }
        if (spare != nullptr) {
            // The held bytes fit: they came from a buffer of at most kReadChunk, and each spare is
            // larger than that.
            if (mEnd > 0) std::memcpy(spare, mBuf, mEnd);
            std::free(mBuf);
            mBuf = spare;
            mCap = spareCap;
            if (mCap >= want) return;
        }
    }
    uint8_t* grown = nullptr;
    if (mBuf != nullptr && mEnd * 2 >= mCap) {
        // Mostly full: realloc moves a large block by remapping its pages.
        grown = static_cast<uint8_t*>(std::realloc(mBuf, want));
        // A failed realloc leaves the old block in place and mBuf still owns it, so the reader
        // stays whole when this throws.
        if (grown == nullptr) throw std::bad_alloc();
    } else {
        // Mostly room: copy only what is held.
        grown = static_cast<uint8_t*>(std::malloc(want));
        if (grown == nullptr) throw std::bad_alloc();
        if (mEnd > 0) std::memcpy(grown, mBuf, mEnd);
        std::free(mBuf);
    }
    mBuf = grown;
    mCap = want;
}

// Moves the unread bytes to the front, or drops the buffer position when there are none. Either
// way, views given earlier by next() no longer hold, so a frame must be used, or its buffer taken
// with takeBuffer(), before the next push() or room().
void FrameReader::compact() {
    if (mStart == mEnd) {
        mStart = mEnd = 0;
        // A large frame came and went: its buffer goes to the spares.
        if (mCap > kReadChunk) release();
    } else if (mStart > 0) {
        std::memmove(mBuf, mBuf + mStart, mEnd - mStart);
        mEnd -= mStart;
        mStart = 0;
    }
}

// Bytes that belong to an oversized frame are dropped first: with mSkip 100, a push of 150 bytes
// keeps the last 50.
void FrameReader::push(const uint8_t* bytes, size_t len) {
    if (mSkip > 0) {
        size_t n = len < mSkip ? len : mSkip;
        mSkip -= n;
        bytes += n;
        len -= n;
    }
    if (len == 0) return;
    compact();
    if (mCap - mEnd < len) grow(mEnd + len);
    std::memcpy(mBuf + mEnd, bytes, len);
    mEnd += len;
}

// Gives the place for the next read, to be followed by commit() with the count that arrived. Call
// next() until it returns None beforehand: then the frame at the front needs more than is held and
// `*len` is above 0, whereas a full buffer of unread whole frames could leave no room.
uint8_t* FrameReader::room(size_t* len) {
    compact();
    size_t need = sizeof(FrameHeader);
    if (mEnd >= sizeof(FrameHeader)) {
        FrameHeader header;
        std::memcpy(&header, mBuf, sizeof header);
        // A size above kMaxFrame asks for no extra room, since next() will skip that frame rather
        // than hold it.
        if (header.size <= kMaxFrame && header.size > need) need = header.size;
    }
    // The room grows with what came, not with what the header declares: a
    // peer that sends the start of a large frame and stops costs what it
    // sent, as push() keeps it.
    size_t want = std::min(need, std::max(kReadChunk, 2 * mEnd));
    // For a frame declared as 1 MiB, within kMaxFrame, 10 KiB held gives a want of 20 KiB, and 20
    // KiB held gives 40 KiB. This floor keeps reads of small frames from being cut to a header's
    // length.
    if (want < kReadChunk) want = kReadChunk;
    if (mCap < want) grow(want);
    *len = mCap - mEnd;
    return mBuf + mEnd;
}

void FrameReader::commit(size_t len) {
    // What a read brought into room() while the rest of an oversized frame
    // is skipped is dropped here, as push() drops it.
    if (mSkip > 0) {
        size_t n = len < mSkip ? len : mSkip;
        mSkip -= n;
        // The wanted bytes slide down over the dropped ones, so the held data stays contiguous at
        // mEnd.
        std::memmove(mBuf + mEnd, mBuf + mEnd + n, len - n);
        len -= n;
    }
    mEnd += len;
}

// Consumes by moving mStart and never moves bytes, so views from successive calls stay good
// together. None means more input is needed. Broken consumes nothing, so calling again gives
// Broken again: the stream has no frame boundary to resume from.
FrameReader::Result FrameReader::next(FrameView* frame) {
    if (mSkip > 0) return Result::None;
    size_t avail = mEnd - mStart;
    if (avail < sizeof(FrameHeader)) return Result::None;
    FrameHeader header;
    std::memcpy(&header, mBuf + mStart, sizeof header);
    if (header.size < sizeof(FrameHeader)) return Result::Broken;
    if (header.size > kMaxFrame) {
        // Keep the header and fixed part so the hub can answer the sender.
        size_t keep = sizeof(FrameHeader) + fixedSizeOf(header.type);
        if (avail < keep) return Result::None;
        frame->data = mBuf + mStart;
        frame->size = keep;
        // Takes no more than the frame itself, so bytes of a following frame stay unread. What has
        // not arrived yet becomes mSkip, and next() returns None until push() or commit() has
        // counted it down to 0.
        size_t have = avail < header.size ? avail : header.size;
        mStart += have;
        mSkip = header.size - have;
        return Result::Oversized;
    }
    if (avail < header.size) return Result::None;
    frame->data = mBuf + mStart;
    frame->size = header.size;
    mStart += header.size;
    return Result::Frame;
}

// ---- plain parcel format ----

void PlainWriter::writeInt32(int32_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    mData.insert(mData.end(), p, p + sizeof v);
}

// The zeros from resize() supply both the NUL unit and the padding. Two units take 4 bytes of
// length, then (2 + 1) * 2 = 6 padded to 8, so 12 in all.
void PlainWriter::writeString16(const std::u16string& s) {
    writeInt32(static_cast<int32_t>(s.size()));
    size_t padded = parcel_format::string16Bytes(s.size());
    size_t at = mData.size();
    mData.resize(at + padded, 0);
    std::memcpy(mData.data() + at, s.data(), s.size() * sizeof(char16_t));
}

// The recorded offset is the object's place from the start of the data. Appending makes the
// offsets ascend without overlap, as checkParcelPayload() demands.
void PlainWriter::writeObject(const FlatObject& obj) {
    mOffsets.push_back(static_cast<uint32_t>(mData.size()));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&obj);
    mData.insert(mData.end(), p, p + sizeof obj);
}

// On false neither `*v` nor the position has changed. mPos is compared first so that the
// subtraction cannot wrap.
bool PlainReader::readInt32(int32_t* v) {
    if (mPos > mView.dataSize || mView.dataSize - mPos < sizeof *v) return false;
    std::memcpy(v, mView.data + mPos, sizeof *v);
    mPos += sizeof *v;
    return true;
}

// On each failure the position goes back to the length word, so the caller may try to read
// something else there. A negative length is refused as well.
bool PlainReader::readString16(std::u16string* s) {
    int32_t len;
    size_t start = mPos;
    if (!readInt32(&len)) return false;
    if (len < 0) {
        mPos = start;
        return false;
    }
    // The length is held to what is left before any arithmetic on it: on a
    // 32-bit size_t, (len + 1) * 2 wraps to 0 for a length of 2^31 - 1.
    size_t avail = mView.dataSize - mPos;
    // The equal case is refused to leave room for the NUL: with 8 bytes left, 3 units pass and 4
    // do not.
    if (static_cast<uint32_t>(len) >= avail / sizeof(char16_t)) {
        mPos = start;
        return false;
    }
    size_t padded = parcel_format::string16Bytes(static_cast<uint32_t>(len));
    // The padding must be present too: with 6 bytes left, 2 units and their NUL fit, but the
    // padded 8 bytes do not.
    if (padded > avail) {
        mPos = start;
        return false;
    }
    s->resize(static_cast<size_t>(len));
    std::memcpy(s->data(), mView.data + mPos, s->size() * sizeof(char16_t));
    char16_t nul;
    std::memcpy(&nul, mView.data + mPos + s->size() * sizeof(char16_t), sizeof nul);
    // By now `*s` already has the units, so after a false return its content must not be used.
    if (nul != 0) {
        mPos = start;
        return false;
    }
    mPos += padded;
    return true;
}

// Succeeds only where the offset table names an object at exactly the current position, so plain
// data is not taken for an object. `*index` is its place in that table. The bounds of the copy
// rest on the view having been checked.
bool PlainReader::readObject(FlatObject* obj, size_t* index) {
    for (size_t i = 0; i < mView.objectCount; ++i) {
        if (mView.offsetAt(i) == mPos) {
            *obj = objectAt(mView, i);
            *index = i;
            mPos += sizeof(FlatObject);
            return true;
        }
    }
    return false;
}

void PlainWriter::writeInterfaceToken(const std::u16string& descriptor) {
    writeInt32(parcel_format::kInterfaceTokenHeader);
    writeString16(descriptor);
}

// The header word is read past and its value is not compared. If the string then fails, the
// position stays after that word.
bool PlainReader::readInterfaceToken(std::u16string* descriptor) {
    int32_t policy;
    return readInt32(&policy) && readString16(descriptor);
}

// Writes two blocks, each led by the record count: four words per record, then two lane words per
// record. Two records take 1 + 8 + 1 + 4 = 14 words. Keeping the lanes apart lets a reader use the
// first block without the second.
void writeProcRecords(const std::vector<ProcRecord>& records, PlainWriter* out) {
    out->writeInt32(static_cast<int32_t>(records.size()));
    for (const ProcRecord& r : records) {
        out->writeInt32(r.pid);
        out->writeInt32(r.threads);
        out->writeInt32(r.nodes);
        out->writeInt32(r.handles);
    }
    out->writeInt32(static_cast<int32_t>(records.size()));
    for (const ProcRecord& r : records) {
        out->writeInt32(r.lanesOut);
        out->writeInt32(r.lanesIn);
    }
}

bool readProcRecords(const uint8_t* data, size_t size, std::vector<ProcRecord>* records) {
    ParcelView view;
    view.data = data;
    view.dataSize = size;
    PlainReader in(view);
    int32_t count = 0;
    // `*records` is untouched if the count is bad. Later failures leave in it what was read so
    // far.
    if (!in.readInt32(&count) || count < 0) return false;
    records->clear();
    // No room is reserved from `count`: a count larger than the data ends at the first read that
    // fails.
    for (int32_t i = 0; i < count; ++i) {
        ProcRecord r{};
        if (!in.readInt32(&r.pid) || !in.readInt32(&r.threads) || !in.readInt32(&r.nodes) ||
            !in.readInt32(&r.handles)) {
            return false;
        }
        records->push_back(r);
    }
    // The lanes, when the hub gave them for every record.
    int32_t lanes = 0;
    // A second block that is absent or has another count is no error: the records keep the lane
    // values they were initialised with. Once the counts agree, a short block does fail.
    if (!in.readInt32(&lanes) || lanes != count) return true;
    for (ProcRecord& r : *records) {
        int32_t out = 0, served = 0;
        if (!in.readInt32(&out) || !in.readInt32(&served)) return false;
        r.lanesOut = out;
        r.lanesIn = served;
    }
    return true;
}

std::string toUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000) {
            // The pair d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, written below as
            // f0 9f 98 80. A surrogate without its partner is not replaced: it takes the
            // three-byte branch, d800 becoming ed a0 80.
            c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // For example e9 becomes c3 a9: the upper bits go in the lead byte, the low six in the
            // next.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace hostbinder
