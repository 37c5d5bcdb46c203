// The kernel driver's protocol without the driver: returns read off crafted
// read buffers (each exactly as long as its bytes, so a sanitized build
// catches any read past them), and parcels moved between our object layout
// and the driver's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KernelProtocol.h"

namespace {

using namespace hostbinder;
using namespace hostbinder::kernel;

// A read buffer as the driver would fill it.
class ReadBuffer {
public:
    // A bare command is its four bytes and nothing more, the form used for returns without a
    // payload.
    ReadBuffer& put(uint32_t command) { return bytes(&command, sizeof command); }
    // The payload's raw bytes follow the command word with no padding between them, so it lands
    // wherever the previous return ended. T must be a plain struct or integer whose memory image
    // is what the driver would write.
    template <typename T>
    ReadBuffer& put(uint32_t command, const T& payload) {
        put(command);
        return bytes(&payload, sizeof payload);
    }
    ReadBuffer& bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        mBytes.insert(mBytes.end(), b, b + n);
        return *this;
    }
    // Drops the last n bytes to break off the final return. n must not exceed what was put, since
    // the subtraction is unsigned. Shrinking keeps the old allocation, with the dropped bytes
    // still inside it, which is why readAll() works on a fresh copy.
    ReadBuffer& cut(size_t n) {
        mBytes.resize(mBytes.size() - n);
        return *this;
    }
    // Every return the reader takes, then how it ended.
    std::vector<Return> readAll(ReturnReader::Result* ending) const {
        // Exactly sized: nothing may be read past it.
        std::vector<uint8_t> exact(mBytes);
        // The reader moves this position through the pointer it is given, so it can be checked
        // once reading is over.
        size_t pos = 0;
        ReturnReader reader(exact.data(), exact.size(), &pos);
        std::vector<Return> out;
        Return r;
        while ((*ending = reader.next(&r)) == ReturnReader::Result::Return) out.push_back(r);
        // This holds for Malformed as well as End: a bad return must use up the rest of the
        // buffer, or a caller looping on the position would meet the same bytes again.
        EXPECT_EQ(pos, exact.size()) << "the reader stops at the end, whatever it found";
        return out;
    }

private:
    std::vector<uint8_t> mBytes;
};

// Fills only the fields the tests look at, over a zeroed struct. ptr goes into both target and
// cookie. The buffer address is made up, with no memory behind it, so these transactions suit only
// code that copies the struct and does not follow the pointer.
binder_transaction_data transactionData(uint32_t code, binder_uintptr_t ptr, pid_t pid, uid_t euid) {
    binder_transaction_data tr{};
    tr.target.ptr = ptr;
    tr.cookie = ptr;
    tr.code = code;
    tr.flags = TF_ONE_WAY;
    tr.sender_pid = pid;
    tr.sender_euid = euid;
    tr.data_size = 12;
    tr.data.ptr.buffer = 0x1000;
    return tr;
}

// The returns lie back to back with payloads of different sizes, none included. Taking the wrong
// size for one would shift every later command word, so the checks on the last entries also vouch
// for the sizes before them.
TEST(KernelReturns, EachReturnComesWithItsPayload) {
    // The two values differ so that a swapped ptr and cookie would show.
    binder_ptr_cookie pc{0xabc0, 0xdef0};
    binder_uintptr_t deathCookie = 77;
    int32_t error = -22;
    ReadBuffer buf;
    buf.put(BR_NOOP)
        .put(BR_TRANSACTION, transactionData(5, 0x4440, 123, 1000))
        .put(BR_ACQUIRE, pc)
        .put(BR_TRANSACTION_COMPLETE)
        .put(BR_DEAD_BINDER, deathCookie)
        .put(BR_ERROR, error)
        .put(BR_SPAWN_LOOPER);
    ReturnReader::Result ending;
    auto got = buf.readAll(&ending);
    EXPECT_EQ(ending, ReturnReader::Result::End);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].command, BR_NOOP);
    EXPECT_EQ(got[1].command, BR_TRANSACTION);
    EXPECT_EQ(got[1].txn.code, 5u);
    EXPECT_EQ(got[1].txn.target.ptr, 0x4440u);
    EXPECT_EQ(got[1].txn.sender_pid, 123);
    EXPECT_EQ(got[1].txn.sender_euid, 1000u);
    EXPECT_EQ(got[1].txn.flags, static_cast<uint32_t>(TF_ONE_WAY));
    EXPECT_EQ(got[2].command, BR_ACQUIRE);
    EXPECT_EQ(got[2].ptr, 0xabc0u);
    EXPECT_EQ(got[2].cookie, 0xdef0u);
    EXPECT_EQ(got[3].command, BR_TRANSACTION_COMPLETE);
    EXPECT_EQ(got[4].command, BR_DEAD_BINDER);
    EXPECT_EQ(got[4].cookie, 77u);
    EXPECT_EQ(got[5].error, -22);
    EXPECT_EQ(got[6].command, BR_SPAWN_LOOPER);
}

// The longer struct is the plain transaction followed by the context's address. The caller sees
// BR_TRANSACTION, so it needs no second case for this form.
TEST(KernelReturns, ATransactionWithASecurityContextReadsAsATransaction) {
    binder_transaction_data_secctx sc{};
    sc.transaction_data = transactionData(9, 0x10, 1, 2);
    sc.secctx = 0x5555;
    ReadBuffer buf;
    // The BR_NOOP behind it proves that the whole longer payload is skipped. If only the plain
    // transaction's size were, the next command word would come from secctx.
    buf.put(BR_TRANSACTION_SEC_CTX, sc).put(BR_NOOP);
    ReturnReader::Result ending;
    auto got = buf.readAll(&ending);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, BR_TRANSACTION);
    EXPECT_EQ(got[0].txn.code, 9u);
    EXPECT_EQ(got[1].command, BR_NOOP);
}

TEST(KernelReturns, WhatCannotBeReadEndsTheBufferWithoutReadingPastIt) {
    binder_ptr_cookie pc{1, 2};
    struct Case {
        const char* what;
        ReadBuffer buf;
        size_t readable;  // returns taken before the bad one
    };
    std::vector<Case> cases;
    // Two commands make 8 bytes and the cut leaves 6: one whole word, then 2 bytes that cannot
    // form another. put() and cut() return a reference to the temporary, which is copied into the
    // case before the statement ends.
    cases.push_back({"a command word cut short", ReadBuffer().put(BR_NOOP).put(BR_NOOP).cut(2), 1});
    // An unknown code gives no payload size to step over, so the BR_NOOP after it must not be
    // taken either: one return, not two.
    cases.push_back({"an unknown code", ReadBuffer().put(BR_NOOP).put(0x7f7f7f7fu).put(BR_NOOP), 1});
    // One missing byte is enough: the command word is whole, yet no return is handed out for it.
    cases.push_back({"a transaction cut short",
                     ReadBuffer().put(BR_REPLY, transactionData(1, 0, 0, 0)).cut(1), 0});
    // The payload is two 8-byte values, so this cut leaves ptr complete and only the cookie
    // missing. Half a pair still counts as nothing read.
    cases.push_back({"a reference command cut short", ReadBuffer().put(BR_INCREFS, pc).cut(8), 0});
    cases.push_back({"a death cookie cut short",
                     ReadBuffer().put(BR_NOOP).put(BR_CLEAR_DEATH_NOTIFICATION_DONE, uint64_t{3}).cut(4),
                     1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReturnReader::Result ending;
        auto got = c.buf.readAll(&ending);
        EXPECT_EQ(ending, ReturnReader::Result::Malformed);
        EXPECT_EQ(got.size(), c.readable);
    }
}

// A parcel in our layout: words, with 16-byte objects at some offsets.
struct OurParcel {
    std::vector<uint8_t> data;
    std::vector<size_t> offsets;
    void word(uint32_t w) {
        const auto* b = reinterpret_cast<const uint8_t*>(&w);
        data.insert(data.end(), b, b + sizeof w);
    }
    // The offset is the size before the append, so it must be recorded first. Objects go in
    // without alignment padding: after one word the object starts at 4.
    void object(uint32_t kind, uint64_t value) {
        offsets.push_back(data.size());
        FlatObject obj{kind, 0, value};
        const auto* b = reinterpret_cast<const uint8_t*>(&obj);
        data.insert(data.end(), b, b + sizeof obj);
    }
};

// Our layout here is 60 bytes with objects at 4, 20 and 44. Each object grows from 16 to 24 bytes
// on the way to the driver, so whatever follows one moves by 8 for each object before it.
TEST(KernelObjects, ObjectsCrossToTheDriversLayoutAndBack) {
    OurParcel ours;
    ours.word(0x11111111);
    ours.object(OBJECT_LOCAL, 0xb1);
    ours.object(OBJECT_HANDLE, 7);  // right after the first: no bytes between
    ours.word(0x22222222);
    ours.word(0x33333333);
    ours.object(OBJECT_LOCAL, 0xb2);  // last: nothing after it
    // One replacement for each offset, in the same order; toDriverLayout() gets no separate count
    // for them. The cookies appear only here, as our 16-byte object has no room for one.
    std::vector<flat_binder_object> driver{localObject(0xb1, 0xc1), handleObject(7),
                                           localObject(0xb2, 0xc2)};
    std::vector<uint8_t> out;
    std::vector<binder_size_t> outOffsets;
    ASSERT_TRUE(toDriverLayout(ours.data.data(), ours.data.size(), ours.offsets.data(),
                               ours.offsets.size(), driver.data(), &out, &outOffsets));
    // Three objects at 8 more bytes each: 60 becomes 84.
    ASSERT_EQ(out.size(), ours.data.size() + 3 * (sizeof(flat_binder_object) - sizeof(FlatObject)));
    // The first object has none before it and stays at 4, the second moves from 20 to 28, the
    // third from 44 to 60.
    ASSERT_EQ(outOffsets, (std::vector<binder_size_t>{4, 28, 60}));
    for (size_t i = 0; i < driver.size(); ++i) {
        EXPECT_EQ(std::memcmp(out.data() + outOffsets[i], &driver[i], sizeof driver[i]), 0) << i;
    }
    uint32_t word;
    // The words sat at 36 and 40 behind two objects, so they are now 16 bytes further on, at 52
    // and 56.
    std::memcpy(&word, out.data() + 52, sizeof word);
    EXPECT_EQ(word, 0x22222222u);
    std::memcpy(&word, out.data() + 56, sizeof word);
    EXPECT_EQ(word, 0x33333333u);

    // What the driver gives back reads in our layout again, slots zeroed.
    std::vector<uint8_t> offsetBytes(outOffsets.size() * sizeof(binder_size_t));
    // The offsets come back as raw bytes with a byte length, the form in which fromDriverLayout()
    // takes them.
    std::memcpy(offsetBytes.data(), outOffsets.data(), offsetBytes.size());
    ReceivedParcel back;
    ASSERT_EQ(fromDriverLayout(out.data(), out.size(), offsetBytes.data(), offsetBytes.size(), &back),
              BufferCheck::Ok);
    EXPECT_EQ(back.offsets, ours.offsets);
    ASSERT_EQ(back.objects.size(), 3u);
    EXPECT_EQ(back.objects[0].cookie, 0xc1u);
    EXPECT_EQ(back.objects[1].handle, 7u);
    // The words between objects must survive unchanged. What the objects held is found in
    // back.objects instead, and toFlatObject() turns an entry into our form.
    std::vector<uint8_t> expected = ours.data;
    for (size_t at : ours.offsets) std::memset(expected.data() + at, 0, sizeof(FlatObject));
    EXPECT_EQ(back.data, expected);
    EXPECT_EQ(toFlatObject(back.objects[0]).kind, static_cast<uint32_t>(OBJECT_LOCAL));
    EXPECT_EQ(toFlatObject(back.objects[1]).value, 7u);
}

TEST(KernelObjects, OurObjectOutsideTheDataIsRefused) {
    OurParcel ours;
    ours.word(1);
    ours.object(OBJECT_HANDLE, 1);
    auto obj = handleObject(1);
    std::vector<uint8_t> out;
    std::vector<binder_size_t> outOffsets;
    // The data is 20 bytes. An object at 8 would end at 24, and one at 20 would start at the very
    // end. The last offset plus 16 wraps round to 11, which a check on the sum alone would accept.
    for (size_t bad : {size_t{8}, size_t{20}, ~size_t{0} - 4}) {
        SCOPED_TRACE(bad);
        size_t offsets[] = {bad};
        EXPECT_FALSE(toDriverLayout(ours.data.data(), ours.data.size(), offsets, 1, &obj, &out,
                                    &outOffsets));
    }
}

TEST(KernelObjects, ABufferWhoseObjectsDoNotHoldIsRefused) {
    constexpr size_t kObj = sizeof(flat_binder_object);
    // Data of two objects' room and a word; offsets as each case gives them.
    auto buffer = [](uint32_t type) {
        // With 24-byte objects this is 52 bytes: slots at 0 and 24, then a spare word. The spare
        // word lets an object start inside the data and still run over its end.
        std::vector<uint8_t> data(2 * kObj + 4, 0);
        flat_binder_object obj = handleObject(3);
        // Only the type changes, so a refusal for BadObject comes from the type alone.
        obj.hdr.type = type;
        std::memcpy(data.data(), &obj, sizeof obj);
        std::memcpy(data.data() + kObj, &obj, sizeof obj);
        return data;
    };
    struct Case {
        const char* what;
        std::vector<binder_size_t> offsets;
        size_t offsetsBytes;  // when not every offset's bytes are given
        uint32_t type;
        BufferCheck expected;
    };
    // Each bad offset breaks one rule. 20 is aligned but lies inside the object at 0; 32 is inside
    // the data but would end at 56 of 52; the wrapping offset is a multiple of 4 and, with 24
    // added, comes to 20.
    const std::vector<Case> cases = {
        {"two objects end to end", {0, kObj}, 0, BINDER_TYPE_HANDLE, BufferCheck::Ok},
        {"a weak handle", {0}, 0, BINDER_TYPE_WEAK_HANDLE, BufferCheck::Ok},
        {"overlapping objects", {0, kObj - 4}, 0, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"descending offsets", {kObj, 0}, 0, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"an unaligned offset", {2}, 0, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"an object across the end", {kObj + 8}, 0, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"an offset past the end", {4 * kObj}, 0, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"an offset that wraps", {~binder_size_t{0} - 3}, 0, BINDER_TYPE_HANDLE,
         BufferCheck::BadOffsets},
        {"offsets cut short", {0}, 5, BINDER_TYPE_HANDLE, BufferCheck::BadOffsets},
        {"a descriptor", {0}, 0, BINDER_TYPE_FD, BufferCheck::BadObject},
        {"an unknown type", {0}, 0, 0x12345678, BufferCheck::BadObject},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data = buffer(c.type);
        // Zero stands for all the offsets' bytes. The case with 5 passes part of one 8-byte
        // offset, a length that is no whole number of offsets. A given length must not exceed the
        // bytes in c.offsets, which the copy below reads from.
        size_t n = c.offsetsBytes ? c.offsetsBytes : c.offsets.size() * sizeof(binder_size_t);
        std::vector<uint8_t> offsetBytes(n);
        std::memcpy(offsetBytes.data(), c.offsets.data(), n);
        ReceivedParcel out;
        EXPECT_EQ(fromDriverLayout(data.data(), data.size(), offsetBytes.data(), offsetBytes.size(),
                                   &out),
                  c.expected);
    }
}

TEST(KernelCommands, CommandsAreLaidOutAsTheDriverReadsThem) {
    // The writer records the address of this variable, not its value, so it has to outlive the
    // commands; the same goes for payload and offsets.
    const int32_t status = -32;
    uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    binder_size_t offsets[1] = {0};
    CommandWriter out;
    out.handleRef(BC_ACQUIRE, 5);
    CommandWriter::Transaction t;
    t.handle = 9;
    t.code = 42;
    t.flags = TF_ONE_WAY;
    t.data = payload;
    t.dataSize = sizeof payload;
    t.offsets = offsets;
    t.objectCount = 1;
    out.transaction(t);
    out.requestDeath(9, 0x77);
    out.statusReply(&status);
    out.freeBuffer(0x9000);

    const uint8_t* p = out.data();
    // Reads the next word and moves the shared p past it. The structs in between are copied out
    // and stepped over by hand, so the checks must stay in the order the commands were written.
    auto word = [&p] {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        p += sizeof w;
        return w;
    };
    EXPECT_EQ(word(), static_cast<uint32_t>(BC_ACQUIRE));
    EXPECT_EQ(word(), 5u);
    EXPECT_EQ(word(), static_cast<uint32_t>(BC_TRANSACTION));
    binder_transaction_data tr;
    std::memcpy(&tr, p, sizeof tr);
    p += sizeof tr;
    EXPECT_EQ(tr.target.handle, 9u);
    EXPECT_EQ(tr.code, 42u);
    EXPECT_EQ(tr.flags, static_cast<uint32_t>(TF_ONE_WAY));
    EXPECT_EQ(tr.data_size, sizeof payload);
    // The driver counts offsets in bytes, so the one object given as objectCount becomes 8 here.
    EXPECT_EQ(tr.offsets_size, sizeof(binder_size_t));
    // The command carries addresses, not contents: the buffers are not copied into the writer's
    // bytes.
    EXPECT_EQ(tr.data.ptr.buffer, reinterpret_cast<uintptr_t>(payload));
    EXPECT_EQ(tr.data.ptr.offsets, reinterpret_cast<uintptr_t>(offsets));
    EXPECT_EQ(word(), static_cast<uint32_t>(BC_REQUEST_DEATH_NOTIFICATION));
    binder_handle_cookie hc;
    std::memcpy(&hc, p, sizeof hc);
    p += sizeof hc;  // packed: 12 bytes
    EXPECT_EQ(hc.handle, 9u);
    EXPECT_EQ(hc.cookie, 0x77u);
    EXPECT_EQ(word(), static_cast<uint32_t>(BC_REPLY));
    std::memcpy(&tr, p, sizeof tr);
    p += sizeof tr;
    // A status reply is an ordinary reply whose data is the 4-byte status, told apart by this
    // flag.
    EXPECT_EQ(tr.flags, static_cast<uint32_t>(TF_STATUS_CODE));
    EXPECT_EQ(tr.data_size, sizeof status);
    EXPECT_EQ(tr.data.ptr.buffer, reinterpret_cast<uintptr_t>(&status));
    EXPECT_EQ(word(), static_cast<uint32_t>(BC_FREE_BUFFER));
    binder_uintptr_t buffer;
    std::memcpy(&buffer, p, sizeof buffer);
    p += sizeof buffer;
    EXPECT_EQ(buffer, 0x9000u);
    // Nothing may trail the last command: 8 bytes for the reference, 68 for the transaction, 16
    // for the death request, 68 for the reply and 12 for the freed buffer make 172.
    EXPECT_EQ(static_cast<size_t>(p - out.data()), out.size());
}

}  // namespace

namespace {

// A write holds as many commands as are queued: past the room a call's
// commands fit in, and again after it was sent and cleared, each command is
// whole and in its place.
TEST(KernelCommands, ManyCommandsStayWholeAndInOrder) {
    struct Case {
        const char* name;
        uint32_t handles;
    };
    const Case cases[] = {
        {"within the inline room", 3}, {"just past it", 40}, {"far past it", 2000}};
    CommandWriter out;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round == 0 ? "" : ", after a clear"));
            out.clear();
            for (uint32_t h = 0; h < c.handles; ++h) {
                out.handleRef(BC_INCREFS, h);
                out.freeBuffer(0x1000 + h);
            }
            ASSERT_EQ(out.size(), c.handles * (8 + 12));
            const uint8_t* p = out.data();
            for (uint32_t h = 0; h < c.handles; ++h) {
                uint32_t w[2];
                std::memcpy(w, p, sizeof w);
                p += sizeof w;
                ASSERT_EQ(w[0], static_cast<uint32_t>(BC_INCREFS)) << "command " << h;
                ASSERT_EQ(w[1], h);
                uint32_t code;
                binder_uintptr_t buffer;
                std::memcpy(&code, p, sizeof code);
                std::memcpy(&buffer, p + sizeof code, sizeof buffer);
                p += sizeof code + sizeof buffer;
                ASSERT_EQ(code, static_cast<uint32_t>(BC_FREE_BUFFER));
                ASSERT_EQ(buffer, 0x1000u + h);
            }
            // A copy carries the same bytes, wherever they are kept.
            CommandWriter copy = out;
            ASSERT_EQ(copy.size(), out.size());
            EXPECT_EQ(std::memcmp(copy.data(), out.data(), out.size()), 0);
        }
    }
}

}  // namespace
