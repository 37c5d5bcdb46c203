// Fuzz target: arbitrary bytes as parcel data, read in an order the bytes
// choose. No read may leave the data, whatever the lengths inside say.
#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Protocol.h"

using namespace android;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the reads; the rest is the parcel.
    size_t ops = 1 + data[0] % 16;
    // Keeps 1 + ops within size, so the length handed to setData cannot wrap below zero. With size
    // 5 and data[0] 9, ops starts at 10 and drops to 4, which leaves an empty parcel.
    if (ops + 1 > size) ops = size - 1;
    const uint8_t* script = data + 1;
    Parcel p;
    p.setData(data + 1 + ops, size - 1 - ops);
    static const String16 kDescriptor("fuzz.IDescriptor");
    for (size_t i = 0; i < ops; ++i) {
        uint8_t op = script[i];
        // The same byte picks the read by its remainder and, in cases 7 and 9, also serves as the
        // argument.
        switch (op % 12) {
            case 0: (void)p.readInt32(); break;
            case 1: (void)p.readInt64(); break;
            case 2: {
                const char* s = p.readCString();
                // Walks to the terminator, so a string that ran past the data would be read out of
                // bounds here.
                if (s) (void)std::strlen(s);
                break;
            }
            case 3: (void)p.readString8().size(); break;
            case 4: (void)p.readString16().size(); break;
            case 5: (void)p.readStrongBinder(); break;
            case 6: (void)p.enforceInterface(kDescriptor); break;
            // Steps of four keep the position aligned, but it may land beyond the data: op 247
            // asks for 988.
            case 7: p.setDataPosition(op * 4u); break;
            case 8: {
                size_t len = 0;
                const char16_t* s = p.readString16Inplace(&len);
                if (s && len) {
                    char16_t last;
                    // Touches the last unit that the returned length claims; the len test keeps
                    // len - 1 from wrapping.
                    std::memcpy(&last, s + len - 1, sizeof last);
                    (void)last;
                }
                break;
            }
            case 9: {
                const void* in = p.readInplace(op);
                if (in) {
                    // A one-byte op is at most 255, so the copy fits.
                    uint8_t sink[256];
                    std::memcpy(sink, in, op);
                    (void)sink;
                }
                break;
            }
            case 10: (void)p.readDouble(); break;
            case 11: {
                // The wire's own payload check on the same bytes.
                hostbinder::ParcelView view;
                // With 22 bytes, half is 11, rounded down to 8, and the other 14 give a count of
                // 3.
                uint32_t dataSize = static_cast<uint32_t>(p.dataSize() / 2) & ~3u;
                uint32_t count = static_cast<uint32_t>((p.dataSize() - dataSize) / 4);
                if (hostbinder::checkParcelPayload(p.data(), p.dataSize(), dataSize, count, &view) ==
                    hostbinder::PayloadCheck::Ok) {
                    for (size_t k = 0; k < view.objectCount; ++k) (void)hostbinder::objectAt(view, k);
                }
                break;
            }
        }
    }
    return 0;
}
