// Fuzz target: arbitrary bytes on a process connection of the hub, with a
// second process that serves what reaches it. Nothing may crash, hang, leak
// or touch memory outside a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Greeting.h"
#include "HubCore.h"
#include "Protocol.h"

using namespace hostbinder;

namespace {

constexpr ConnId kProcA = 1, kThreadA = 2, kProcB = 3, kThreadB = 4;

class Recorder : public HubCore::Sink {
public:
    void send(ConnId conn, std::vector<uint8_t>&& frame) override {
        if (conn == kThreadB) mForB.push_back(std::move(frame));
    }
    void close(ConnId) override {}
    std::vector<std::vector<uint8_t>> mForB;
};

void feed(HubCore& hub, ConnId conn, const std::vector<uint8_t>& frame) {
    hub.onData(conn, frame.data(), frame.size());
}

// B answers every call with an empty reply and finishes every work item.
void serveB(HubCore& hub, Recorder& sink) {
    for (int round = 0; round < 8 && !sink.mForB.empty(); ++round) {
        auto frames = std::move(sink.mForB);
        sink.mForB.clear();
        for (auto& f : frames) {
            FrameHeader h;
            std::memcpy(&h, f.data(), sizeof h);
            if (h.type == MSG_DELIVER_TXN) {
                DeliverTxn d;
                std::memcpy(&d, f.data() + sizeof h, sizeof d);
                if (d.flags & kTxnFlagOneway) {
                    feed(hub, kProcB, makeFrame(MSG_WORK_DONE, ThreadOnly{1, 0}));
                } else {
                    ReplyHeader r{1, 0, 0, 0};
                    feed(hub, kProcB, makeFrame(MSG_REPLY, r));
                }
            } else if (h.type == MSG_DEATH_NOTICE || h.type == MSG_NODE_RELEASE) {
                feed(hub, kProcB, makeFrame(MSG_WORK_DONE, ThreadOnly{1, 0}));
            } else if (h.type == MSG_DELIVER_REPLY) {
                DeliverReply d;
                std::memcpy(&d, f.data() + sizeof h, sizeof d);
                if (d.objectCount) feed(hub, kProcB, makeFrame(MSG_ACK, Ack{d.msgId}));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Recorder sink;
    uid_t uid = ::getuid();
    HubCore hub(sink, uid, false);
    hub.onAccept(kProcA, 100, uid);
    feed(hub, kProcA, helloProcessFrame(4));
    hub.onAccept(kThreadA, 100, uid);
    feed(hub, kThreadA, helloThreadFrame(1, 1, true));
    hub.onAccept(kProcB, 200, uid);
    feed(hub, kProcB, helloProcessFrame(4));
    hub.onAccept(kThreadB, 200, uid);
    feed(hub, kThreadB, helloThreadFrame(2, 1, true));

    // B publishes "s" so A can look it up and call it.
    PlainWriter add;
    add.writeInterfaceToken(kServiceManagerDescriptor);
    add.writeString16(u"s");
    add.writeObject(FlatObject{OBJECT_LOCAL, 0, 0x1000});
    add.writeInt32(0);
    TxnHeader h{1, 0, SM_ADD_SERVICE, 0, static_cast<uint32_t>(add.data().size()),
                static_cast<uint32_t>(add.offsets().size())};
    feed(hub, kProcB,
         makeFrame(MSG_TRANSACTION, &h, sizeof h, add.data().data(), add.data().size(),
                   add.offsets().data(), add.offsets().size() * 4));

    // The input goes to A's process connection in pieces of varying size.
    size_t pos = 0;
    size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    while (pos < size) {
        size_t n = size - pos < step ? size - pos : step;
        hub.onData(kProcA, data + pos, n);
        serveB(hub, sink);
        pos += n;
        step = 1 + (step * 7 + 3) % 97;
    }
    hub.onClosed(kThreadA);
    serveB(hub, sink);
    hub.onClosed(kProcA);
    serveB(hub, sink);
    return 0;
}
