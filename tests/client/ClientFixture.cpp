#include "ClientFixture.h"

#include <unistd.h>

#include <sstream>

// An explicit instantiation is where C++ does not check access: the one door
// a test has to a private member without a friend in the installed header.
namespace {
struct DeathNotifierTag {};
struct ServiceTag {};
auto reach(DeathNotifierTag);
auto reach(ServiceTag);
template <typename Tag, auto* Member>
struct Reach {
    friend auto reach(Tag) { return Member; }
};
template struct Reach<DeathNotifierTag, &NimbrelClient::mDeathNotifier>;
template struct Reach<ServiceTag, &NimbrelClient::mNimbrelService>;
}  // namespace

const void* NimbrelClientTestAccess::deathNotifier() {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return reach(DeathNotifierTag{})->get();
}

bool NimbrelClientTestAccess::holdsService() {
    RecursiveMutex::RecursiveAutoLock lock(s_RecursiveLock);
    return *reach(ServiceTag{}) != nullptr;
}

namespace client_test {

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        ++n;
    }
    return n;
}

int ClientTest::lookups() const {
    // The hub traces each transaction, its sender named after its pid;
    // getService is code 1 on handle 0.
    std::string prefix = "pid " + std::to_string(::getpid()) + " (";
    std::istringstream log(mHub.log());
    int n = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(prefix) != std::string::npos &&
            line.find(" -> handle 0 code 0x1 size ") != std::string::npos) {
            ++n;
        }
    }
    return n;
}

}  // namespace client_test

