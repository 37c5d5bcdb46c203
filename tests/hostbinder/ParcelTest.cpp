// Parcels on their own: every type the library writes comes back, reads past
// the end stay inside the data, and interface tokens match only their own.
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Protocol.h"

using namespace android;

namespace {

// A local binder that differs from a plain BBinder only in the descriptor it reports. The token
// checks and INTERFACE_TRANSACTION below depend on nothing else.
class Named : public BBinder {
public:
    explicit Named(const char* d) : mDescriptor(d) {}
    const String16& getInterfaceDescriptor() const override { return mDescriptor; }

private:
    String16 mDescriptor;
};

}  // namespace

// Plain values carry no type tag, so the reads must follow the writes in the same order and
// widths. One wrong width would shift all that comes after it, which is why the test ends by
// checking that no bytes remain.
TEST(ParcelTest, EveryTypeRoundTrips) {
    sp<IBinder> local = new BBinder();
    Parcel p;
    p.writeInt32(-7);
    p.writeUint32(0xfffffffeu);
    p.writeInt64(-1234567890123LL);
    p.writeCString("abc");
    p.writeString8(String8("h\xc3\xa9llo"));
    p.writeString16(String16("w\xc3\xb6rld"));
    p.writeStrongBinder(local);
    p.writeStrongBinder(nullptr);
    p.writeFloat(1.5f);
    p.writeDouble(-2.25);
    p.writeCString("");
    p.writeString8(String8(""));
    // Each write is padded to a multiple of 4 bytes: "abc" with its NUL takes 4, and an empty C
    // string takes 4 for its lone NUL.
    EXPECT_EQ(p.dataSize() % 4, 0u);
    // Two binders were written, but the null one records no object.
    EXPECT_EQ(p.objectsCount(), 1u);

    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), -7);
    EXPECT_EQ(p.readUint32(), 0xfffffffeu);
    EXPECT_EQ(p.readInt64(), -1234567890123LL);
    EXPECT_STREQ(p.readCString(), "abc");
    EXPECT_EQ(p.readString8(), String8("h\xc3\xa9llo"));
    EXPECT_EQ(String8(p.readString16()), String8("w\xc3\xb6rld"));
    // Within one process the parcel gives back the very same object, so the pointers are compared.
    EXPECT_EQ(p.readStrongBinder().get(), local.get());
    EXPECT_EQ(p.readStrongBinder(), nullptr);
    EXPECT_EQ(p.readFloat(), 1.5f);
    EXPECT_EQ(p.readDouble(), -2.25);
    EXPECT_STREQ(p.readCString(), "");
    EXPECT_EQ(p.readString8(), String8(""));
    EXPECT_EQ(p.dataAvail(), 0u);
}

TEST(ParcelTest, ReadsNeverLeaveTheData) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"two bytes", {1, 2}},
        {"a text without its NUL", {'a', 'b', 'c', 'd'}},
        {"a String8 longer than the data", {100, 0, 0, 0, 'x', 0, 0, 0}},
        {"a String8 of negative length", {0xff, 0xff, 0xff, 0xff}},
        {"a String16 without its NUL", {2, 0, 0, 0, 'a', 0, 'b', 0}},
        {"bytes that look like an object", {0x68, 0x61, 0x6e, 0x64, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel p;
        p.setData(c.bytes.data(), c.bytes.size());
        // setData brings in bytes alone. A binder is read only where an object was recorded, so
        // bytes that merely look like one must yield null below.
        EXPECT_EQ(p.objectsCount(), 0u);
        // With fewer than four bytes, the read that returns its value can only give 0; the one
        // with an out parameter also tells the caller why.
        if (c.bytes.size() < 4) {
            p.setDataPosition(0);
            EXPECT_EQ(p.readInt32(), 0);
            int32_t v = 9;
            EXPECT_EQ(p.readInt32(&v), NOT_ENOUGH_DATA);
        }
        p.setDataPosition(0);
        // With no NUL anywhere in the data, a C string read must give null rather than scan past
        // the end.
        if (c.bytes.empty() || std::memchr(c.bytes.data(), 0, c.bytes.size()) == nullptr) {
            EXPECT_EQ(p.readCString(), nullptr);
        }
        p.setDataPosition(0);
        // Byte 3 is the top byte of the little-endian length. When it isn't zero the length is
        // negative or at least 2^24, far beyond these few bytes: "abcd" reads as 0x64636261.
        if (c.bytes.size() >= 4 && c.bytes[3] != 0) {
            EXPECT_EQ(p.readString8(), String8());
        }
        p.setDataPosition(0);
        EXPECT_EQ(p.readStrongBinder(), nullptr);
        p.setDataPosition(c.bytes.size());
        EXPECT_EQ(p.readInt32(), 0);
        EXPECT_EQ(p.readCString(), nullptr);
        EXPECT_EQ(p.readString8(), String8());
        EXPECT_EQ(p.readString16(), String16());
        EXPECT_EQ(p.readStrongBinder(), nullptr);
        // Beyond the end, unlike at it, an unsigned size minus position would wrap to a huge
        // remainder and let reads through.
        p.setDataPosition(c.bytes.size() + 1000);
        EXPECT_EQ(p.readInt64(), 0);
        EXPECT_EQ(p.readCString(), nullptr);
        EXPECT_EQ(p.readInplace(4), nullptr);
    }
}

// Lengths near 2^31 and offsets near 2^32 wrap a 32-bit size_t when they are
// multiplied or added to before being held to the data: on such a system the
// String16 lengths passed the bounds check and then asked for 4 GiB, and the
// offsets let an object be read and written before the buffer.
TEST(ParcelTest, LengthsAndOffsetsThatWouldWrapA32BitSizeAreRefused) {
    // A String16 needs (len + 1) * 2 bytes with its NUL. For 0x7fffffff that is 2^32, which is 0
    // in 32 bits and would seem to fit in the 4 bytes left.
    for (uint32_t len : {0x7fffffffu, 0x7ffffffeu, 0x40000000u, 0x3fffffffu}) {
        SCOPED_TRACE(len);
        uint8_t bytes[8] = {};
        std::memcpy(bytes, &len, sizeof len);
        Parcel p;
        p.setData(bytes, sizeof bytes);
        // Starts at a value that isn't 0, so the check shows that the failed read itself cleared
        // it.
        size_t outLen = 7;
        EXPECT_EQ(p.readString16Inplace(&outLen), nullptr);
        EXPECT_EQ(outLen, 0u);
        EXPECT_EQ(p.readString16(), String16());
        EXPECT_EQ(p.readString8(), String8());
        EXPECT_EQ(p.dataPosition(), 0u) << "a failed read leaves the position";

        // The hub's reader of the same bytes.
        hostbinder::ParcelView view;
        view.data = bytes;
        view.dataSize = sizeof bytes;
        hostbinder::PlainReader reader(view);
        std::u16string text;
        EXPECT_FALSE(reader.readString16(&text));
        int32_t word = 0;
        EXPECT_TRUE(reader.readInt32(&word));
        EXPECT_EQ(static_cast<uint32_t>(word), len) << "a failed read leaves the position";
    }
    // An offset of 0xfffffff0 plus 16 is 2^32, or 0 in 32 bits, so an end found by adding would
    // seem to lie within the data. Offset 4 wraps nothing, but the bytes there are all zero and
    // hold no object.
    for (uint32_t offset : {0xfffffff0u, 0xfffffff4u, 0xfffffffcu, 4u}) {
        SCOPED_TRACE(offset);
        uint8_t payload[16 + 4] = {};  // 16 bytes of data, one object offset
        std::memcpy(payload + 16, &offset, sizeof offset);
        hostbinder::ParcelView view;
        EXPECT_EQ(hostbinder::checkParcelPayload(payload, sizeof payload, 16, 1, &view),
                  hostbinder::PayloadCheck::BadObjects);
    }
}

// A large buffer a parcel gives back is kept by its thread for the next
// large parcel: what that parcel shows is its own, never the bytes the last
// one left there, however it grows.
TEST(ParcelTest, AKeptBufferShowsNoneOfTheLastParcelsBytes) {
    constexpr size_t kLarge = hostbinder::kMaxTransactionData;
    // The marks aren't zero, so a leftover byte can't pass for a cleared one.
    const std::vector<uint8_t> marks(kLarge, 0xa5);
    struct Grow {
        const char* how;
        void (*grow)(Parcel&, size_t);
        size_t zeroTail;  // its last bytes that must read as zero
    };
    const Grow ways[] = {
        {"setDataSize", [](Parcel& p, size_t n) { p.setDataSize(n); }, kLarge},
        {"writeInplace of an odd length (its padding)",
         [](Parcel& p, size_t n) { std::memset(p.writeInplace(n - 3), 0x11, n - 3); }, 3},
        {"a written string's padding",
         [](Parcel& p, size_t n) {
             // The length word takes 4 bytes, the text n - 10 and its NUL 2, which makes n - 4.
             // For n = 1024 that is 507 units and 1020 bytes, so the last 2 bytes are the
             // terminator.
             std::u16string text((n - 8) / 2 - 1, u'x');
             p.writeString16(text.data(), text.size());
         },
         2},
    };
    for (const Grow& w : ways) {
        SCOPED_TRACE(w.how);
        {
            // The inner scope destroys this parcel, so its marked buffer is given back before the
            // next parcel grows on the same thread.
            Parcel last;
            last.write(marks.data(), marks.size());
        }
        Parcel next;
        w.grow(next, kLarge);
        // The string case ends a few bytes short of kLarge, hence the margin. It also shows that
        // the parcel did grow, so the loop looks at the intended tail.
        ASSERT_GE(next.dataSize(), kLarge - 8);
        for (size_t i = next.dataSize() - w.zeroTail; i < next.dataSize(); ++i) {
            ASSERT_EQ(next.data()[i], 0) << "byte " << i << " of the last parcel shows";
        }
    }
    // And a parcel written over it reads back what was written.
    {
        Parcel last;
        last.write(marks.data(), marks.size());
    }
    Parcel again;
    std::vector<uint8_t> mine(kLarge);
    // Since 7 is odd, the pattern takes all 256 values before it repeats, so stale or shifted
    // bytes show up in the comparison.
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<uint8_t>(i * 7);
    again.write(mine.data(), mine.size());
    ASSERT_EQ(again.dataSize(), kLarge);
    EXPECT_EQ(std::memcmp(again.data(), mine.data(), kLarge), 0);
}

TEST(ParcelTest, NullCStringIsRefusedNotWritten) {
    Parcel p;
    EXPECT_EQ(p.writeCString(nullptr), BAD_VALUE);
    EXPECT_EQ(p.dataSize(), 0u);
}

TEST(ParcelTest, StringWithLengthPastTheEndIsEmpty) {
    Parcel p;
    p.writeString8(String8("abcdefgh"));
    // The string takes 16 bytes: 4 of length, 8 of text, and a NUL padded to 4. Cutting 4 leaves
    // the whole text but not its terminator, and that alone must make the read fail.
    p.setDataSize(p.dataSize() - 4);
    p.setDataPosition(0);
    EXPECT_EQ(p.readString8(), String8());
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 8) << "a failed read leaves the position";
}

TEST(ParcelTest, InterfaceTokenMatchesOnlyItsOwnDescriptor) {
    sp<IBinder> mine = new Named("hbtest.IMine");
    sp<IBinder> other = new Named("hbtest.IOther");
    // One character shorter than the token's descriptor, to catch a comparison that stops at the
    // shorter length.
    sp<IBinder> prefix = new Named("hbtest.IMin");
    Parcel p;
    p.writeInterfaceToken(String16("hbtest.IMine"));
    p.writeInt32(5);
    p.setDataPosition(0);
    EXPECT_TRUE(p.checkInterface(mine.get()));
    // A matching check consumes the token and leaves the position at the first argument. That is
    // why each further check has to rewind first.
    EXPECT_EQ(p.readInt32(), 5);
    for (const sp<IBinder>& wrong : {other, prefix}) {
        p.setDataPosition(0);
        EXPECT_FALSE(p.checkInterface(wrong.get()));
    }
    p.setDataPosition(0);
    EXPECT_TRUE(p.enforceInterface(String16("hbtest.IMine")));
    Parcel empty;
    EXPECT_FALSE(empty.checkInterface(mine.get()));
}

TEST(ParcelTest, LocalTransactCallsOnTransactDirectly) {
    sp<IBinder> mine = new Named("hbtest.IMine");
    Parcel data, reply;
    EXPECT_EQ(mine->transact(IBinder::INTERFACE_TRANSACTION, data, &reply), NO_ERROR);
    // The reply is read without rewinding, so a local transact must hand it back positioned at its
    // start.
    EXPECT_EQ(String8(reply.readString16()), String8("hbtest.IMine"));
    EXPECT_EQ(mine->transact(12345, data, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(mine->linkToDeath(nullptr), INVALID_OPERATION);
}
