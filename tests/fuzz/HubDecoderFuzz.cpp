// Fuzz target: arbitrary bytes on a process connection of the hub, with a
// second process that serves what reaches it. Nothing may crash, hang, leak
// or touch memory outside a buffer, and the hub holds no lane end once both
// processes are done with it.
//
// The input's thread greetings (MSG_HELLO_THREAD, as long as the bytes
// before them are whole frames) each go to a connection of their own, as
// from a new thread of A; everything else goes to A's process connection.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Protocol.h"
#include "ScriptedHub.h"

using namespace hostbinder;
using namespace hostbinder::scripted;

namespace {

constexpr uint32_t kThread = 1;
// Codes B gives a meaning: it refuses the lane offered with the call, or it
// calls A back on the handle the call carries before it replies.
constexpr uint32_t kRefuseLane = packChars('R', 'F', 'S', 'E');
constexpr uint32_t kCallBack = packChars('C', 'A', 'L', 'L');
// B's thread for the serving end of lane L is thread kLaneThread + L.
constexpr uint32_t kLaneThread = 1000;

struct Server {
    explicit Server(ScriptedProcess& p) : proc(p) {}
    ScriptedProcess& proc;
    std::set<uint32_t> threads{kThread};
    // Threads that called A back and answer their own call once that returns.
    std::set<uint32_t> inCallBack;
};

void take(Server& b, uint32_t no, const Delivered& d) {
    switch (d.type) {
        case MSG_DELIVER_TXN: {
            const bool refuse = d.code == kRefuseLane;
            if ((d.hubFlags & HUB_LANE_END) && !refuse &&
                b.proc.connectThread(kLaneThread + d.newLane, false, d.newLane)) {
                b.threads.insert(kLaneThread + d.newLane);
            }
            if (d.flags & kTxnFlagOneway) {
                b.proc.workDone(no);
                break;
            }
            const FlatObject* back = nullptr;
            for (const FlatObject& o : d.objects) {
                if (o.kind == OBJECT_HANDLE) back = &o;
            }
            if (d.code == kCallBack && back != nullptr && !b.inCallBack.count(no)) {
                b.proc.call(no, static_cast<int32_t>(back->value), 1);
                b.inCallBack.insert(no);
                break;
            }
            b.proc.reply(no, kStatusOk, {}, refuse ? REPLY_LANE_REFUSED : 0);
            break;
        }
        case MSG_DELIVER_REPLY:
            if (!d.objects.empty()) b.proc.ack(d.msgId);
            // The reply of a call back (or its failure): the call it served is answered.
            if (d.viaLane == 0 && b.inCallBack.erase(no)) b.proc.reply(no);
            break;
        case MSG_DEATH_NOTICE:
        case MSG_NODE_RELEASE:
        case MSG_REVOKE_GRANT:
        case MSG_FORGET_PEER:
        case MSG_NOOP:
            b.proc.workDone(no);
            break;
        default:
            break;
    }
}

// B answers every call (after its call back, for kCallBack), finishes every
// work item, and greets a serving thread for each lane it keeps.
void serve(Server& b) {
    for (int round = 0; round < 8; ++round) {
        bool any = false;
        const std::set<uint32_t> threads = b.threads;
        for (uint32_t no : threads) {
            for (const Delivered& d : b.proc.received(no)) {
                any = true;
                take(b, no, d);
            }
        }
        if (!any) return;
    }
}

struct Piece {
    size_t at;
    size_t len;
    bool greeting;
};

// Splits the input at the thread greetings among its leading whole frames;
// without greetings it is one piece, fed as it always was.
std::vector<Piece> split(const uint8_t* data, size_t size) {
    std::vector<Piece> pieces;
    FrameReader reader;
    reader.push(data, size);
    size_t at = 0, start = 0;
    FrameView frame;
    while (reader.next(&frame) == FrameReader::Result::Frame) {
        if (frame.type() == MSG_HELLO_THREAD) {
            if (at > start) pieces.push_back({start, at - start, false});
            pieces.push_back({at, frame.size, true});
            start = at + frame.size;
        }
        at += frame.size;
    }
    if (size > start) pieces.push_back({start, size - start, false});
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedHub hub;
    ScriptedProcess& a = hub.connect(100, 4);
    a.connectThread(kThread, true);
    Server b(hub.connect(200, 4));
    b.proc.connectThread(kThread, true);
    // B publishes "s" so A can look it up and call it.
    b.proc.publish(kThread, u"s", 0x1000);

    // The input goes to A's connections in pieces of varying size.
    std::vector<ConnId> greeted;
    size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    for (const Piece& piece : split(data, size)) {
        ConnId conn = a.procConn();
        if (piece.greeting) {
            conn = hub.accept(a.pid());
            greeted.push_back(conn);
        }
        for (size_t pos = piece.at, end = piece.at + piece.len; pos < end;) {
            size_t n = end - pos < step ? end - pos : step;
            hub.core().onData(conn, data + pos, n);
            serve(b);
            pos += n;
            step = 1 + (step * 7 + 3) % 97;
        }
    }
    for (ConnId conn : greeted) hub.core().onClosed(conn);
    hub.core().onClosed(a.threadConn(kThread));
    serve(b);
    hub.core().onClosed(a.procConn());
    serve(b);

    // With A gone, no call is left that could still give a lane end away.
    if (!hub.descriptorFaults().empty() || !hub.heldDescriptors().empty()) {
        for (const std::string& fault : hub.descriptorFaults()) {
            std::fprintf(stderr, "%s\n", fault.c_str());
        }
        std::fprintf(stderr, "the hub still holds %zu lane ends\n", hub.heldDescriptors().size());
        std::abort();
    }
    return 0;
}
