// The peer a Linux middleware engineer would otherwise pick: a method call
// through a private dbus-daemon, with sd-bus on both ends. The method echoes
// 64 bytes, like the floors.
#include "Bench.h"

#ifdef NIMBREL_BENCH_DBUS

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace nimbrel_bench {

namespace {

constexpr const char* kBusName = "org.nimbrel.Bench";
constexpr const char* kPath = "/org/nimbrel/Bench";
constexpr const char* kInterface = "org.nimbrel.Bench";

// Returns a started connection that the caller owns, or null. The bus client setting makes sd-bus
// greet the daemon first, which a daemon requires before it routes messages.
sd_bus* openBus(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

int echo(sd_bus_message* m, void*, sd_bus_error*) {
    // data points into the request m, which outlives this handler, so the bytes go to the reply
    // without a copy in between.
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_append_array(reply, 'y', data, size);
    // With a null bus, sd-bus sends on the connection the reply belongs to. The local reference is
    // dropped afterwards whether or not sending worked.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

bool dbusAvailable() { return true; }

int runDBusServer(const std::string& address) {
    sd_bus* bus = openBus(address);
    if (bus == nullptr) return 1;
    // The object is added before the name is requested, so a caller that can reach the name also
    // finds the method.
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, kBusName, 0) < 0) {
        return 1;
    }
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        // A positive result means a message was handled and more may be queued; the loop waits
        // only once nothing is left to process.
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}

std::function<bool()> dbusCaller(const std::string& address, std::string* whyNot) {
    sd_bus* raw = openBus(address);
    if (raw == nullptr) {
        *whyNot = "cannot connect to the bus";
        return {};
    }
    // std::function must be copyable, so the connection is shared; the last copy to go flushes and
    // closes it.
    std::shared_ptr<sd_bus> bus(raw, sd_bus_flush_close_unref);
    auto payload = std::make_shared<std::vector<uint8_t>>(64, 0x5a);
    return [bus, payload]() {
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The steps stop at the first failure. Pointers not reached stay null, which the unref
        // calls below accept, so one cleanup serves both outcomes.
        bool ok = sd_bus_message_new_method_call(bus.get(), &call, kBusName, kPath, kInterface,
                                                 "Echo") >= 0 &&
                  sd_bus_message_append_array(call, 'y', payload->data(), payload->size()) >= 0 &&
                  sd_bus_call(bus.get(), call, 0, &error, &reply) >= 0;
        if (ok) {
            const void* data = nullptr;
            size_t size = 0;
            ok = sd_bus_message_read_array(reply, 'y', &data, &size) >= 0 && size == 64;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return ok;
    };
}

}  // namespace nimbrel_bench

#else

namespace nimbrel_bench {

bool dbusAvailable() { return false; }
int runDBusServer(const std::string&) { return 1; }
// The empty function makes buildCases leave out the D-Bus row.
std::function<bool()> dbusCaller(const std::string&, std::string* whyNot) {
    *whyNot = "built without sd-bus (libsystemd-dev)";
    return {};
}

}  // namespace nimbrel_bench

#endif
