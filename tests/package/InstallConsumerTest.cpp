// The installed tree as another project sees it: `cmake --install` into a
// prefix of the test's own, a consumer built against it through the CMake
// package and through pkg-config, and run against the installed simulator
// under a private hub.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "MultiProcess.h"

namespace {

using nimbrel_test::Millis;
using nimbrel_test::Peer;
using namespace std::chrono_literals;

struct Outcome {
    int code = -1;       // exit code, -1 when killed or still running at the bound
    std::string output;  // standard output and error together
};

// Runs `argv` to its end with stderr joined to stdout.
Outcome run(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {}, Millis timeout = 60000ms) {
    std::vector<std::string> args{"-c", "exec \"$@\" 2>&1", "sh"};
    args.insert(args.end(), argv.begin(), argv.end());
    Peer peer = Peer::exec("/bin/sh", args, env);
    Outcome result;
    auto status = peer.wait(timeout);
    if (!status)
        peer.kill(9);
    if (status && WIFEXITED(*status))
        result.code = WEXITSTATUS(*status);
    result.output = peer.output();
    return result;
}

std::string describe(const std::vector<std::string>& argv, const Outcome& r) {
    std::ostringstream out;
    for (const auto& a : argv) out << a << ' ';
    out << "-> exit " << r.code << "\n" << r.output;
    return out.str();
}

// The program's lines without the library's own diagnostic lines.
std::vector<std::string> programLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[", 0) == 0 && line.find("[NIMBREL]") != std::string::npos)
            continue;
        lines.push_back(line);
    }
    return lines;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string linkTarget(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A sanitizer build installs instrumented libraries; their callers must be
// built and run with the same runtime.
const std::string kSanitizerFlags = SANITIZER_FLAGS;

std::map<std::string, std::string> runEnv() {
    std::map<std::string, std::string> env;
    if (!std::string(TSAN_SUPPRESSIONS).empty())
        env["TSAN_OPTIONS"] = std::string("suppressions=") + TSAN_SUPPRESSIONS;
    return env;
}

class InstalledTree : public ::testing::Test {
protected:
    void SetUp() override {
        mPrefix = mDir.path() + "/prefix";
        std::vector<std::string> install{CMAKE_COMMAND_PATH, "--install", NIMBREL_BUILD_DIR,
                                         "--prefix", mPrefix};
        Outcome r = run(install);
        ASSERT_EQ(r.code, 0) << describe(install, r);
        ASSERT_TRUE(mHub.start()) << mHub.log();
    }

    std::string lib(const std::string& name) const {
        return mPrefix + "/" + INSTALL_LIBDIR + "/" + name;
    }

    // The installed simulator, up and published.
    void startSim() {
        mSim = Peer::exec(mPrefix + "/bin/nimbrel-sim", {}, runEnv());
        bool up = nimbrel_test::waitUntil(
            [&] {
                return mSim.output().find("info published") != std::string::npos ||
                       mSim.wait(0ms).has_value();
            },
            10000ms);
        ASSERT_TRUE(up && !mSim.wait(0ms)) << "simulator did not publish:\n" << mSim.output();
    }

    // Waits until the simulator has printed every one of `lines` (its lines
    // without their time).
    void expectSimSaid(const std::vector<std::string>& lines) {
        static const std::regex time(R"re( time="[^"]*")re");
        for (const auto& line : lines) {
            EXPECT_TRUE(nimbrel_test::waitUntil([&] {
                return std::regex_replace(mSim.output(), time, "").find(line) != std::string::npos;
            })) << "missing: "
                << line << "\nsimulator said:\n"
                << mSim.output();
        }
    }

    void runConsumers(const std::string& binDir, const std::string& tag) {
        startSim();
        std::string url = "http://example.com/" + tag;

        std::vector<std::string> c{binDir + "/consumer-c", url};
        Outcome rc = run(c, runEnv(), 30000ms);
        ASSERT_EQ(rc.code, 0) << describe(c, rc);
        EXPECT_EQ(programLines(rc.output),
                  (std::vector<std::string>{"available 1", "event 0 7", "load 0", "event 6 0",
                                            "launch 0", "query 0", "app FLINGO"}))
            << rc.output;

        std::vector<std::string> cpp{binDir + "/consumer-cpp", url};
        Outcome rcpp = run(cpp, runEnv(), 30000ms);
        ASSERT_EQ(rcpp.code, 0) << describe(cpp, rcpp);
        EXPECT_EQ(programLines(rcpp.output),
                  (std::vector<std::string>{"connect Connected", "event 0 8", "load 0", "state 1",
                                            "split 4"}))
            << rcpp.output;

        expectSimSaid({"call LoadPage client=1 uri=\"" + url + "\" index=7",
                       "call SendCommand client=1 cmd=15",
                       "call LoadPage client=2 uri=\"" + url + "\" index=8",
                       "info client-gone client=2"});
    }

    nimbrel_test::TempDir mDir;
    nimbrel_test::Hub mHub;
    std::string mPrefix;
    Peer mSim;
};

TEST_F(InstalledTree, LaysOutLibrariesHeadersToolsAndPackageFiles) {
    // The development link names the SONAME, which names the versioned file.
    for (const char* name : {"Nimbrel", "hostbinder"}) {
        std::string base = std::string("lib") + name + ".so";
        EXPECT_EQ(linkTarget(lib(base)), base + ".1");
        EXPECT_EQ(linkTarget(lib(base + ".1")), base + ".1.0.0");
        EXPECT_TRUE(isFile(lib(base + ".1.0.0")));
        std::vector<std::string> readelf{"readelf", "-d", lib(base)};
        Outcome r = run(readelf);
        EXPECT_NE(r.output.find("Library soname: [" + base + ".1]"), std::string::npos)
            << describe(readelf, r);
    }
    for (const char* header :
         {"nimbrel/NimbrelClientInterface.h", "nimbrel/NimbrelEvent.h", "nimbrel/NimbrelExport.h",
          "nimbrel/NimbrelClient.h", "nimbrel/INimbrel.h", "nimbrel/INimbrelClient.h",
          "nimbrel/INimbrelService.h", "nimbrel/util_dbg.h", "nimbrel/util_threads.h",
          "nimbrel/util_binder.h", "hostbinder/binder/IInterface.h",
          "hostbinder/binder/Parcel.h", "hostbinder/binder/ProcessState.h"}) {
        EXPECT_TRUE(isFile(mPrefix + "/include/" + header)) << header;
    }
    for (const char* tool : {"hbinderd", "hbinder", "nimbrel-sim", "nimbrelctl"}) {
        EXPECT_TRUE(isFile(mPrefix + "/bin/" + tool)) << tool;
        // Its page reads with man, as `man TOOL` would show it once installed.
        std::vector<std::string> man{"man", "-l", mPrefix + "/share/man/man1/" + tool + ".1"};
        Outcome page = run(man, {{"MANPAGER", "cat"}, {"MANWIDTH", "80"}});
        std::string title = tool;
        for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(page.code, 0) << describe(man, page);
        EXPECT_EQ(page.output.rfind(title + "(1)", 0), 0u) << describe(man, page);
        EXPECT_NE(page.output.find("\nNAME\n       " + std::string(tool) + " "), std::string::npos)
            << describe(man, page);
    }
    for (const char* file :
         {"cmake/Nimbrel/NimbrelConfig.cmake", "cmake/Nimbrel/NimbrelConfigVersion.cmake",
          "cmake/Nimbrel/NimbrelTargets.cmake", "pkgconfig/nimbrel.pc"}) {
        EXPECT_TRUE(isFile(lib(file))) << file;
    }

    // The installed tools run from the prefix with nothing pointing at the
    // build tree.
    startSim();
    std::vector<std::string> status{mPrefix + "/bin/nimbrelctl", "status"};
    Outcome r = run(status, runEnv(), 30000ms);
    EXPECT_EQ(r.code, 0) << describe(status, r);
    EXPECT_EQ(programLines(r.output),
              std::vector<std::string>{"status: service halvex.nimbrel found"});
    std::vector<std::string> list{mPrefix + "/bin/hbinder", "list"};
    r = run(list, runEnv(), 30000ms);
    EXPECT_EQ(r.code, 0) << describe(list, r);
    EXPECT_NE(r.output.find("halvex.nimbrel: [halvex.INimbrelService]"), std::string::npos)
        << r.output;
}

// Both consumers take the prefix's include folder for a system one, as under
// /usr, and must still find the host binder's headers before the platform's.
TEST_F(InstalledTree, CMakeConsumerFindsThePackageAndTalksToTheSimulator) {
    std::string build = mDir.path() + "/consumer-cmake";
    std::vector<std::string> configure{CMAKE_COMMAND_PATH,
                                       "-S",
                                       CONSUMER_SOURCE_DIR,
                                       "-B",
                                       build,
                                       "-DCMAKE_PREFIX_PATH=" + mPrefix,
                                       std::string("-DCMAKE_C_COMPILER=") + C_COMPILER,
                                       std::string("-DCMAKE_CXX_COMPILER=") + CXX_COMPILER,
                                       "-DCMAKE_C_FLAGS=" + kSanitizerFlags,
                                       "-DCMAKE_CXX_FLAGS=" + kSanitizerFlags,
                                       "-DCMAKE_EXE_LINKER_FLAGS=" + kSanitizerFlags,
                                       std::string("-DCMAKE_PROJECT_INCLUDE=") +
                                           CONSUMER_SOURCE_DIR + "/system_prefix.cmake"};
    Outcome r = run(configure);
    ASSERT_EQ(r.code, 0) << describe(configure, r);
    std::vector<std::string> compile{CMAKE_COMMAND_PATH, "--build", build};
    r = run(compile);
    ASSERT_EQ(r.code, 0) << describe(compile, r);
    runConsumers(build, "cmake");
}

TEST_F(InstalledTree, PkgConfigConsumerBuildsAndTalksToTheSimulator) {
    std::map<std::string, std::string> env{{"PKG_CONFIG_PATH", lib("pkgconfig")}};
    std::vector<std::string> flags{PKG_CONFIG_TOOL, "--cflags", "--libs", "nimbrel"};
    Outcome pc = run(flags, env);
    ASSERT_EQ(pc.code, 0) << describe(flags, pc);
    EXPECT_NE(pc.output.find(mPrefix), std::string::npos)
        << "flags outside the prefix: " << pc.output;

    std::string bin = mDir.path() + "/consumer-pc";
    ::mkdir(bin.c_str(), 0700);
    // The shell splits the flags as a Makefile would.
    for (const auto& [compiler, source, out] :
         {std::tuple{C_COMPILER, "consumer.c", "consumer-c"},
          std::tuple{CXX_COMPILER, "consumer.cpp", "consumer-cpp"}}) {
        // The prefix's include folder as the compiler's own, searched last, as
        // /usr/include is: the compiler then ignores an -I of that folder.
        std::string cmd = std::string(compiler) + " -Wall -Wextra -Werror " + kSanitizerFlags +
                          " " + CONSUMER_SOURCE_DIR + "/" + source + " -o " + bin + "/" + out +
                          " " + pc.output.substr(0, pc.output.find_last_not_of(" \n") + 1) +
                          " -isystem " + mPrefix + "/include";
        std::vector<std::string> sh{"/bin/sh", "-c", cmd};
        Outcome r = run(sh, env);
        ASSERT_EQ(r.code, 0) << describe(sh, r);
    }
    runConsumers(bin, "pkg-config");
}

}  // namespace
