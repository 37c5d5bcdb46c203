// Fuzz target: arbitrary bytes on a process connection of the hub, with a
// second process that serves what reaches it. Nothing may crash, hang, leak
// or touch memory outside a buffer.
#include <cstddef>
#include <cstdint>

#include "Protocol.h"
#include "ScriptedHub.h"

using namespace hostbinder;
using namespace hostbinder::scripted;

namespace {

constexpr uint32_t kThread = 1;

// B answers every call with an empty reply and finishes every work item.
void serve(ScriptedProcess& b) {
    for (int round = 0; round < 8; ++round) {
        auto frames = b.received(kThread);
        if (frames.empty()) return;
        for (const Delivered& d : frames) {
            if (d.type == MSG_DELIVER_TXN) {
                if (d.flags & kTxnFlagOneway) {
                    b.workDone(kThread);
                } else {
                    b.reply(kThread);
                }
            } else if (d.type == MSG_DEATH_NOTICE || d.type == MSG_NODE_RELEASE) {
                b.workDone(kThread);
            } else if (d.type == MSG_DELIVER_REPLY && !d.objects.empty()) {
                b.ack(d.msgId);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedHub hub;
    ScriptedProcess& a = hub.connect(100, 4);
    a.connectThread(kThread, true);
    ScriptedProcess& b = hub.connect(200, 4);
    b.connectThread(kThread, true);
    // B publishes "s" so A can look it up and call it.
    b.publish(kThread, u"s", 0x1000);

    // The input goes to A's process connection in pieces of varying size.
    size_t pos = 0;
    size_t step = size > 0 ? 1 + data[0] % 61 : 1;
    while (pos < size) {
        size_t n = size - pos < step ? size - pos : step;
        hub.core().onData(a.procConn(), data + pos, n);
        serve(b);
        pos += n;
        step = 1 + (step * 7 + 3) % 97;
    }
    hub.core().onClosed(a.threadConn(kThread));
    serve(b);
    hub.core().onClosed(a.procConn());
    serve(b);
    return 0;
}
