// The main of every test binary: either a gtest run or, when re-executed by
// Peer::spawn, one peer role.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nimbrel_test {
int runPeerRole(const std::string& role, const std::vector<std::string>& args);
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--nimbrel-peer-role") == 0) {
        std::vector<std::string> args(argv + 3, argv + argc);
        return nimbrel_test::runPeerRole(argv[2], args);
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
