#include "TraceCapture.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <mutex>
#include <utility>

namespace nimbrel_test {

namespace {

std::mutex sTraceLock;
std::vector<std::string> sTraces;
// Copied out under the lock, so a hook that blocks holds up only its thread.
std::shared_ptr<const std::function<void(const std::string&)>> sHook;

}  // namespace

void setTraceHook(std::function<void(const std::string& line)> hook) {
    std::lock_guard<std::mutex> lock(sTraceLock);
    sHook = hook ? std::make_shared<const std::function<void(const std::string&)>>(std::move(hook))
                 : nullptr;
}

std::vector<std::string> takeTraces() {
    std::lock_guard<std::mutex> lock(sTraceLock);
    std::vector<std::string> lines;
    lines.swap(sTraces);
    return lines;
}

}  // namespace nimbrel_test

// Exported from the test binary, so the dynamic linker binds the library's
// own calls here; the original still decides what standard output shows.
__attribute__((visibility("default"))) int debugPrintf(int lv, const char* tag, const char* fmt,
                                                       ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    vsnprintf(&text[0], text.size() + 1, fmt, again);
    va_end(again);
    va_end(ap);
    std::string line = std::to_string(lv) + " " + tag + " " + text;
    std::shared_ptr<const std::function<void(const std::string&)>> hook;
    {
        std::lock_guard<std::mutex> lock(nimbrel_test::sTraceLock);
        nimbrel_test::sTraces.push_back(line);
        hook = nimbrel_test::sHook;
    }
    if (hook) (*hook)(line);
    using Print = int (*)(int, const char*, const char*, ...);
    static const Print original =
        reinterpret_cast<Print>(dlsym(RTLD_NEXT, "_Z11debugPrintfiPKcS0_z"));
    return original != nullptr ? original(lv, tag, "%s", text.c_str()) : -1;
}
