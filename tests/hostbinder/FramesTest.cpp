// The wire's two readers of frames: FrameReader, which splits a byte stream
// into frames however the bytes arrive, and each frame kind's decode, which
// holds the one rule for a frame's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Frames.h"
#include "Protocol.h"

using namespace hostbinder;

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts with nothing between them, as frames lie back to back on the wire.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame header that declares `size`, then `fill` bytes of filler.
Bytes declared(uint32_t size, uint32_t type, size_t fill) {
    // The declared size is taken as given and not compared with `fill`, which lets a row state a
    // size that is wrong or below a header.
    FrameHeader header{size, type};
    Bytes out(sizeof header + fill, 0x5a);
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// Builds a well-formed frame through the real encoder, with dataSize bytes after the fixed part,
// so the length of the result is kLaneTxnSize + dataSize.
Bytes laneTxn(uint32_t dataSize) {
    LaneTxn t{};
    t.handle = 5;
    t.dataSize = dataSize;
    Bytes out;
    Bytes data(dataSize, 0x11);
    LaneTxnFrame::build(&out, t, data.data());
    return out;
}

// Keeps only the outcome, type and size of a frame, as plain values that stay usable after the
// reader has moved on.
struct Seen {
    FrameReader::Result result;
    uint32_t type;
    size_t size;
    bool operator==(const Seen& o) const {
        return result == o.result && type == o.type && size == o.size;
    }
};

// gtest finds this by argument lookup and uses it to print a readable mismatch in place of raw
// bytes.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{" << static_cast<int>(s.result) << ", type " << s.type << ", " << s.size << " bytes}";
}

// Takes every frame the reader holds; stops at the first None or Broken.
void drain(FrameReader* reader, std::vector<Seen>* seen) {
    for (;;) {
        FrameView frame;
        FrameReader::Result r = reader->next(&frame);
        if (r == FrameReader::Result::None) return;
        // A broken stream has no frame to ask for type or size, so zeros stand in for both. An
        // oversized frame is recorded with its type and kept size, and the loop goes on to the
        // frame after it.
        seen->push_back({r, r == FrameReader::Result::Broken ? 0 : frame.type(),
                         r == FrameReader::Result::Broken ? 0 : frame.size});
        if (r == FrameReader::Result::Broken) return;
    }
}

// Feeds `stream` in pieces: the first cut at `cut`, the rest `step` bytes at
// a time, through push() or through room() and commit().
std::vector<Seen> feed(const Bytes& stream, size_t cut, size_t step, bool viaRoom) {
    FrameReader reader;
    std::vector<Seen> seen;
    size_t at = 0;
    while (at < stream.size()) {
        // A cut of 0 means no special first piece. For a 20-byte stream, cut 5 and step 20 give
        // pieces of 5 and 15 bytes, as the next line trims the last one.
        size_t n = at == 0 && cut > 0 ? cut : step;
        n = std::min(n, stream.size() - at);
        if (viaRoom) {
            size_t room = 0;
            // The reader lends its own buffer and says how much fits, so a piece may come out
            // smaller than step. The space must not be zero, or this loop would make no progress.
            uint8_t* to = reader.room(&room);
            n = std::min(n, room);
            std::memcpy(to, stream.data() + at, n);
            // Tells the reader how many bytes were really copied; until then it cannot know that
            // they are there.
            reader.commit(n);
        } else {
            reader.push(stream.data() + at, n);
        }
        at += n;
        // Draining after every piece makes the reader answer None in the middle of frames and
        // resume later, which is the state handling under test.
        drain(&reader, &seen);
        // Broken is final, so the rest of the stream is not fed.
        if (!seen.empty() && seen.back().result == FrameReader::Result::Broken) break;
    }
    return seen;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Seen> expected;
    // Costs one full pass over the stream for each byte in it, so the work grows with the square
    // of the length; the rows near kMaxFrame leave it off.
    bool everyCut;  // split in two at every byte, and fed a byte at a time
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kFrame = FrameReader::Result::Frame;
constexpr auto kOversized = FrameReader::Result::Oversized;
constexpr auto kBroken = FrameReader::Result::Broken;

const size_t kLaneTxnSize = sizeof(FrameHeader) + sizeof(LaneTxn);
const size_t kViaHubSize = sizeof(FrameHeader) + sizeof(LaneViaHub);
// The size expected for an oversized frame: the view holds the header and a DeliverTxn, not the
// whole body.
const size_t kOversizedKeep = sizeof(FrameHeader) + sizeof(DeliverTxn);

class FrameReaderTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameReaderTest, YieldsTheSameFramesHoweverTheBytesArrive) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(feed(c.stream, 0, c.stream.size(), false), c.expected) << "all at once";
    // Steps of 1, 3 and 7 split headers and bodies at shifting places, while 4096 can bring
    // several small frames in one read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
        EXPECT_EQ(feed(c.stream, 0, step, true), c.expected) << "read " << step << " at a time";
    }
    if (!c.everyCut) return;
    EXPECT_EQ(feed(c.stream, 0, 1, false), c.expected) << "a byte at a time";
    // Runs from 1 to size - 1, so both pieces hold at least one byte.
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
        EXPECT_EQ(feed(c.stream, cut, c.stream.size(), false), c.expected) << "cut at " << cut;
    }
}

// Sizes include the header, so a frame of just a header is valid and one byte less is Broken.
// After the Broken entry the valid laneTxn(0) must not appear. The limit is tested from both
// sides: kMaxFrame is a normal frame, while kMaxFrame + 1 is Oversized and the frame behind it is
// still read.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReaderTest,
    ::testing::Values(
        StreamCase{"FramesBackToBack",
                   cat({laneTxn(0), LaneViaHubFrame::encode(LaneViaHub{}), laneTxn(13)}),
                   {{kFrame, LANE_TXN, kLaneTxnSize},
                    {kFrame, LANE_VIA_HUB, kViaHubSize},
                    {kFrame, LANE_TXN, kLaneTxnSize + 13}},
                   true},
        StreamCase{"AFrameOfJustAHeader",
                   cat({declared(sizeof(FrameHeader), 77, 0), laneTxn(1)}),
                   {{kFrame, 77, sizeof(FrameHeader)}, {kFrame, LANE_TXN, kLaneTxnSize + 1}},
                   true},
        StreamCase{"ASizeBelowAHeaderIsBrokenForGood",
                   cat({laneTxn(2), declared(sizeof(FrameHeader) - 1, LANE_TXN, 0), laneTxn(0)}),
                   {{kFrame, LANE_TXN, kLaneTxnSize + 2}, {kBroken, 0, 0}},
                   true},
        StreamCase{"AnOversizedFrameIsReportedSkippedAndTheNextOneRead",
                   cat({declared(kMaxFrame + 1, MSG_DELIVER_TXN, kMaxFrame + 1 - sizeof(FrameHeader)),
                        laneTxn(4)}),
                   {{kOversized, MSG_DELIVER_TXN, kOversizedKeep},
                    {kFrame, LANE_TXN, kLaneTxnSize + 4}},
                   false},
        StreamCase{"TheLargestFrameIsAFrame",
                   declared(kMaxFrame, MSG_DELIVER_TXN, kMaxFrame - sizeof(FrameHeader)),
                   {{kFrame, MSG_DELIVER_TXN, kMaxFrame}},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The one rule for a frame's size, as each kind's decode applies it.
struct DecodeCase {
    const char* name;
    Bytes frame;
    bool decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// A frame of `type` whose body is `body` bytes, the first of them `fixed`.
template <typename Fixed>
Bytes frameOf(uint32_t type, const Fixed& fixed, size_t body) {
    // The declared size always matches the real length, so a refusal comes from the kind's own
    // rule and not from a cut-off frame.
    Bytes out = declared(static_cast<uint32_t>(sizeof(FrameHeader) + body), type, body);
    // Copies no more than the body holds: one byte short of the fixed part loses its last byte,
    // and an empty body copies nothing.
    std::memcpy(out.data() + sizeof(FrameHeader), &fixed, std::min(body, sizeof fixed));
    return out;
}

// Sets only the length that the reply claims; the row chooses the real body length separately, so
// the two can disagree.
LaneReply replyOf(uint32_t dataSize) {
    LaneReply r{};
    r.dataSize = dataSize;
    return r;
}

class FrameDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecodeTest, AFrameIsDecodedOnlyAtTheSizeItsKindHas) {
    const DecodeCase& c = GetParam();
    // Looks straight at the row's bytes without a FrameReader, so only decode() is judged. The row
    // must outlive the view.
    FrameView view{c.frame.data(), c.frame.size()};
    // Each row is of one of three kinds; the decode of the kind named in the
    // frame's type is the one asked.
    bool decoded = false;
    switch (view.type()) {
        case MSG_NODE_RELEASE: decoded = NodeReleaseFrame().decode(view); break;
        case LANE_REPLY: decoded = LaneReplyFrame().decode(view); break;
        case MSG_DELIVER_REPLY: decoded = DeliverReplyFrame().decode(view); break;
        // Takes the MSG_NOOP row, whose body is exactly as long as a NodeRelease. With the size
        // right, only the type can make the decode refuse it.
        default: decoded = NodeReleaseFrame().decode(view); break;
    }
    EXPECT_EQ(decoded, c.decoded);
}

const size_t kRelease = sizeof(NodeRelease);
const size_t kLaneReply = sizeof(LaneReply);
const size_t kDeliverReply = sizeof(DeliverReply);

// Shows three size rules. A fixed-only kind needs its exact size. A kind with counted bytes needs
// the fixed part plus dataSize, so for 6 claimed bytes 5 and 7 are refused, and a count above
// kMaxTransactionData is refused even when the body matches. A kind with a parcel needs at least
// its fixed part and accepts the 9 bytes after it.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecodeTest,
    ::testing::Values(
        DecodeCase{"FixedOnlyExact", frameOf(MSG_NODE_RELEASE, NodeRelease{}, kRelease), true},
        DecodeCase{"FixedOnlyShort", frameOf(MSG_NODE_RELEASE, NodeRelease{}, kRelease - 1), false},
        DecodeCase{"FixedOnlyLong", frameOf(MSG_NODE_RELEASE, NodeRelease{}, kRelease + 1), false},
        DecodeCase{"FixedOnlyEmpty", frameOf(MSG_NODE_RELEASE, NodeRelease{}, 0), false},
        DecodeCase{"AnotherKind", frameOf(MSG_NOOP, NodeRelease{}, kRelease), false},
        DecodeCase{"BytesExact", frameOf(LANE_REPLY, replyOf(6), kLaneReply + 6), true},
        DecodeCase{"BytesNone", frameOf(LANE_REPLY, replyOf(0), kLaneReply), true},
        DecodeCase{"BytesFewerThanSaid", frameOf(LANE_REPLY, replyOf(6), kLaneReply + 5), false},
        DecodeCase{"BytesMoreThanSaid", frameOf(LANE_REPLY, replyOf(6), kLaneReply + 7), false},
        DecodeCase{"BytesShortOfTheFixedPart", frameOf(LANE_REPLY, replyOf(0), kLaneReply - 1),
                   false},
        DecodeCase{"BytesAboveATransaction",
                   frameOf(LANE_REPLY, replyOf(kMaxTransactionData + 1),
                           kLaneReply + kMaxTransactionData + 1),
                   false},
        DecodeCase{"ParcelFixedOnly", frameOf(MSG_DELIVER_REPLY, DeliverReply{}, kDeliverReply),
                   true},
        DecodeCase{"ParcelWithPayload",
                   frameOf(MSG_DELIVER_REPLY, DeliverReply{}, kDeliverReply + 9), true},
        DecodeCase{"ParcelShort", frameOf(MSG_DELIVER_REPLY, DeliverReply{}, kDeliverReply - 1),
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader's buffer across large frames, with and without spares: a large
// frame's buffer, once the frame is taken, serves the next large frame of
// any reader at once (no growth from a chunk again); the spares never hold
// more than their count of buffers; without spares every large buffer goes
// back and the next frame grows from a chunk, with what it holds.
struct SpareCase {
    const char* name;
    size_t spares;
    bool nextReadsAtOnce;  // the second large frame gets its room at once
};

void PrintTo(const SpareCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderSpareTest : public ::testing::TestWithParam<SpareCase> {
protected:
    void TearDown() override { FrameReader::setSpares(2); }
};

// Reads `frame` into `reader` as a socket would give it, `step` bytes a read
// at most; the largest room offered once the header was in.
size_t readThrough(FrameReader* reader, const Bytes& frame, size_t step) {
    size_t at = 0;
    size_t largestRoom = 0;
    while (at < frame.size()) {
        size_t room = 0;
        uint8_t* to = reader->room(&room);
        if (at >= sizeof(FrameHeader)) largestRoom = std::max(largestRoom, room);
        size_t n = std::min({room, step, frame.size() - at});
        std::memcpy(to, frame.data() + at, n);
        reader->commit(n);
        at += n;
    }
    return largestRoom;
}

TEST_P(FrameReaderSpareTest, ALargeFramesBufferServesTheNext) {
    const SpareCase& c = GetParam();
    FrameReader::setSpares(c.spares);
    const Bytes large = laneTxn(kMaxTransactionData);
    const size_t step = 200 * 1024;  // what a socket gives a read, about
    {
        FrameReader first;
        readThrough(&first, large, step);
        FrameView frame;
        ASSERT_EQ(first.next(&frame), kFrame);
        // Its bytes were intact however the buffer grew.
        EXPECT_TRUE(frame.size == large.size() && std::memcmp(frame.data, large.data(),
                                                                large.size()) == 0);
    }
    EXPECT_LE(FrameReader::spareBytes(), c.spares * kMaxFrame) << "what the spares hold";
    FrameReader second;
    // The first bytes of the next large frame: more than a chunk's worth.
    Bytes start(large.begin(), large.begin() + 20 * 1024);
    size_t room = readThrough(&second, start, step);
    size_t more = 0;
    second.room(&more);
    room = std::max(room, more);
    if (c.nextReadsAtOnce) {
        EXPECT_GE(room, large.size() - start.size()) << "room for the rest at once";
    } else {
        EXPECT_LE(second.capacity(), 2 * start.size()) << "grown with what came only";
    }
    // Several readers' buffers given back: the spares keep their count.
    {
        std::vector<FrameReader> readers(4);
        for (auto& reader : readers) {
            readThrough(&reader, large, step);
            FrameView frame;
            ASSERT_EQ(reader.next(&frame), kFrame);
        }
    }
    EXPECT_LE(FrameReader::spareBytes(), c.spares * kMaxFrame) << "what the spares hold";
}

INSTANTIATE_TEST_SUITE_P(Table, FrameReaderSpareTest,
                         ::testing::Values(SpareCase{"NoSpares", 0, false},
                                           SpareCase{"OneSpare", 1, true},
                                           SpareCase{"TwoSpares", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
