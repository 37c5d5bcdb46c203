// The installed tree as another project sees it: `cmake --install` into a
// prefix of the test's own, a consumer built against it through the CMake
// package and through pkg-config, and run against the installed simulator
// under a private hub; the systemd units as systemd reads them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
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

std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.insert(e->d_name);
        }
        ::closedir(d);
    }
    return names;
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

    // The version the installed tools and pkg-config files give; they agree.
    std::string installedVersion() {
        std::vector<std::string> tool{mPrefix + "/bin/nimbrelctl", "--version"};
        Outcome t = run(tool, runEnv());
        std::vector<std::string> pc{PKG_CONFIG_TOOL, "--modversion", "nimbrel"};
        Outcome p = run(pc, {{"PKG_CONFIG_PATH", lib("pkgconfig")}});
        const std::string prefix = "nimbrelctl (libNimbrel) ";
        EXPECT_EQ(t.output.rfind(prefix, 0), 0u) << describe(tool, t);
        std::string version = t.output.substr(prefix.size());
        version = version.substr(0, version.find('\n'));
        EXPECT_EQ(p.output, version + "\n") << describe(pc, p);
        return version;
    }

    // `env` is what the consumers run with, over runEnv().
    void runConsumers(const std::string& binDir, const std::string& tag,
                      std::map<std::string, std::string> env = {}) {
        startSim();
        std::string url = "http://example.com/" + tag;
        const auto base = runEnv();
        env.insert(base.begin(), base.end());

        std::vector<std::string> c{binDir + "/consumer-c", url};
        Outcome rc = run(c, env, 30000ms);
        ASSERT_EQ(rc.code, 0) << describe(c, rc);
        EXPECT_EQ(programLines(rc.output),
                  (std::vector<std::string>{"version " + installedVersion(), "available 1",
                                            "event 0 7", "load 0", "event 6 0", "launch 0",
                                            "query 0", "app FLINGO"}))
            << rc.output;

        std::vector<std::string> cpp{binDir + "/consumer-cpp", url};
        Outcome rcpp = run(cpp, env, 30000ms);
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
    for (const char* name : {"Nimbrel", "NimbrelPool", "hostbinder"}) {
        std::string base = std::string("lib") + name + ".so";
        EXPECT_EQ(linkTarget(lib(base)), base + ".1");
        EXPECT_EQ(linkTarget(lib(base + ".1")), base + ".1.0.0");
        EXPECT_TRUE(isFile(lib(base + ".1.0.0")));
        std::vector<std::string> readelf{"readelf", "-d", lib(base)};
        Outcome r = run(readelf);
        EXPECT_NE(r.output.find("Library soname: [" + base + ".1]"), std::string::npos)
            << describe(readelf, r);
    }
    // The headers callers include, and none of the library's own.
    EXPECT_EQ(filesIn(mPrefix + "/include/nimbrel"),
              (std::set<std::string>{"NimbrelClientInterface.h", "NimbrelEvent.h",
                                     "NimbrelExport.h", "NimbrelPool.h", "NimbrelWatch.h", "NimbrelClient.h",
                                     "INimbrel.h", "INimbrelClient.h", "INimbrelService.h",
                                     "util_binder.h", "NimbrelVersion.h"}));
    EXPECT_EQ(filesIn(mPrefix + "/share/nimbrel/toolchains"),
              (std::set<std::string>{"armhf.cmake", "arm64.cmake", "multiarch.cmake"}));
    for (const char* header : {"binder/IInterface.h", "binder/Parcel.h", "binder/ProcessState.h"}) {
        EXPECT_TRUE(isFile(mPrefix + "/include/hostbinder/" + header)) << header;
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
        for (const char* section : {"\nENVIRONMENT\n", "\nEXIT STATUS\n"}) {
            EXPECT_NE(page.output.find(section), std::string::npos) << section << describe(man, page);
        }
    }
    // The library's pages: the C functions and the class, and a page per
    // function that leads to them, as `man Nimbrel_LoadPage` finds it.
    const std::string man3 = mPrefix + "/share/man/man3/";
    for (const auto& [page, title, says] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"libNimbrel.3", "LIBNIMBREL(3)", "Nimbrel_LoadPage(const char* uri, int32_t index)"},
             {"NimbrelClient.3", "NIMBRELCLIENT(3)", "EN_NIMBREL_CLIENT_STATUS connect()"},
             {"Nimbrel_LoadPage.3", "LIBNIMBREL(3)", "Nimbrel_LoadPage(const char* uri, int32_t index)"},
             {"NimbrelWatch_Start.3", "LIBNIMBREL(3)", "NIMBREL_WATCH_THERE"}}) {
        // A page of one function is ".so man3/libNimbrel.3", read from the
        // top of the manual tree as man does.
        std::vector<std::string> man{"sh", "-c", "cd '" + mPrefix + "/share/man' && man -l man3/" + page};
        Outcome read = run(man, {{"MANPAGER", "cat"}, {"MANWIDTH", "200"}});
        EXPECT_EQ(read.code, 0) << describe(man, read);
        EXPECT_EQ(read.output.rfind(title, 0), 0u) << describe(man, read);
        EXPECT_NE(read.output.find(says), std::string::npos) << describe(man, read);
    }
    for (const char* file :
         {"cmake/Nimbrel/NimbrelConfig.cmake", "cmake/Nimbrel/NimbrelConfigVersion.cmake",
          "cmake/Nimbrel/NimbrelTargets.cmake", "pkgconfig/nimbrel.pc",
          "pkgconfig/nimbrel-pool.pc"}) {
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
// A cross build configures the consumer as a user's own program for a set is
// configured (docs/building-for-a-set.md): the project's toolchain file and the
// prefix, nothing else.
TEST_F(InstalledTree, CMakeConsumerFindsThePackageAndTalksToTheSimulator) {
    std::string build = mDir.path() + "/consumer-cmake";
    std::vector<std::string> configure{CMAKE_COMMAND_PATH, "-S", CONSUMER_SOURCE_DIR, "-B", build,
                                       "-DCMAKE_PREFIX_PATH=" + mPrefix};
    // A cross build takes the toolchain file from the prefix, as one's own
    // project does.
    std::string toolchain = TOOLCHAIN_FILE;
    if (!toolchain.empty()) {
        toolchain = mPrefix + "/share/nimbrel/toolchains/" + toolchain.substr(toolchain.rfind('/') + 1);
        EXPECT_TRUE(isFile(toolchain)) << toolchain;
        configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + toolchain);
    } else {
        configure.insert(configure.end(),
                         {std::string("-DCMAKE_C_COMPILER=") + C_COMPILER,
                          std::string("-DCMAKE_CXX_COMPILER=") + CXX_COMPILER,
                          "-DCMAKE_C_FLAGS=" + kSanitizerFlags,
                          "-DCMAKE_CXX_FLAGS=" + kSanitizerFlags,
                          "-DCMAKE_EXE_LINKER_FLAGS=" + kSanitizerFlags});
    }
    configure.push_back(std::string("-DCMAKE_PROJECT_INCLUDE=") + CONSUMER_SOURCE_DIR +
                        "/system_prefix.cmake");
    Outcome r = run(configure);
    ASSERT_EQ(r.code, 0) << describe(configure, r);
    std::vector<std::string> compile{CMAKE_COMMAND_PATH, "--build", build};
    r = run(compile);
    ASSERT_EQ(r.code, 0) << describe(compile, r);
    runConsumers(build, "cmake");
}

TEST_F(InstalledTree, PkgConfigConsumerBuildsAndTalksToTheSimulator) {
    std::map<std::string, std::string> env{{"PKG_CONFIG_PATH", lib("pkgconfig")}};
    std::string bin = mDir.path() + "/consumer-pc";
    ::mkdir(bin.c_str(), 0700);
    // The C consumer starts the binder pool too.
    for (const auto& [compiler, package, source, out] :
         {std::tuple{C_COMPILER, "nimbrel-pool", "consumer.c", "consumer-c"},
          std::tuple{CXX_COMPILER, "nimbrel", "consumer.cpp", "consumer-cpp"}}) {
        std::vector<std::string> flags{PKG_CONFIG_TOOL, "--cflags", "--libs", package};
        Outcome pc = run(flags, env);
        ASSERT_EQ(pc.code, 0) << describe(flags, pc);
        EXPECT_NE(pc.output.find(mPrefix), std::string::npos)
            << "flags outside the prefix: " << pc.output;

        // The shell splits the flags as a Makefile would. The prefix's include
        // folder as the compiler's own, searched last, as /usr/include is: the
        // compiler then ignores an -I of that folder.
        std::string cmd = std::string(compiler) + " -Wall -Wextra -Werror " + kSanitizerFlags +
                          " " + CONSUMER_SOURCE_DIR + "/" + source + " -o " + bin + "/" + out +
                          " " + pc.output.substr(0, pc.output.find_last_not_of(" \n") + 1) +
                          " -isystem " + mPrefix + "/include";
        std::vector<std::string> sh{"/bin/sh", "-c", cmd};
        Outcome r = run(sh, env);
        ASSERT_EQ(r.code, 0) << describe(sh, r);

        // Nothing in the program points into the prefix: moved or installed
        // elsewhere, it finds the libraries as any other program does.
        std::vector<std::string> readelf{"readelf", "-d", bin + "/" + out};
        Outcome dyn = run(readelf);
        ASSERT_EQ(dyn.code, 0) << describe(readelf, dyn);
        std::istringstream lines(dyn.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("(RUNPATH)") != std::string::npos ||
                line.find("(RPATH)") != std::string::npos) {
                EXPECT_EQ(line.find(mPrefix), std::string::npos) << out << ": " << line;
            }
        }
    }
    runConsumers(bin, "pkg-config", {{"LD_LIBRARY_PATH", lib("")}});
}

// The README's lines for a prefix of one's own build a program that runs
// as it is, with no LD_LIBRARY_PATH.
TEST_F(InstalledTree, TheReadmesLinkLineForAPrefixOfOnesOwnRuns) {
    if (!std::string(TOOLCHAIN_FILE).empty()) GTEST_SKIP() << "the README's line is for the host's own compiler";
    std::ifstream file(README_PATH);
    std::stringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const size_t open = readme.find("```sh\nexport PKG_CONFIG_PATH=/opt/nimbrel/lib/pkgconfig\n");
    ASSERT_NE(open, std::string::npos) << "no link line in " << README_PATH;
    const size_t close = readme.find("\n```\n", open);
    std::string block = readme.substr(open + 6, close + 1 - (open + 6));
    const std::string bin = mDir.path() + "/consumer-readme";
    ::mkdir(bin.c_str(), 0700);
    auto replace = [&](const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = block.find(from, at)) != std::string::npos; at += to.size()) {
            block.replace(at, from.size(), to);
        }
    };
    replace("/opt/nimbrel/lib", lib("").substr(0, lib("").size() - 1));
    replace("cc main.c -o tv-app", std::string(C_COMPILER) + " " + kSanitizerFlags + " " +
                                       CONSUMER_SOURCE_DIR + "/consumer.c -o " + bin + "/tv-app");
    replace("pkg-config ", std::string(PKG_CONFIG_TOOL) + " ");
    std::vector<std::string> sh{"/bin/sh", "-ec", block};
    Outcome built = run(sh);
    ASSERT_EQ(built.code, 0) << describe(sh, built);

    startSim();
    std::vector<std::string> app{bin + "/tv-app", "http://example.com/readme"};
    Outcome ran = run(app, runEnv(), 30000ms);
    ASSERT_EQ(ran.code, 0) << describe(app, ran);
    EXPECT_TRUE(ran.output.find("version " + installedVersion() + "\n") != std::string::npos &&
                ran.output.find("load 0\n") != std::string::npos)
        << describe(app, ran);
}

// The units name the installed programs, and systemd takes them as written:
// no unknown key, no missing program, no bad dependency.
TEST_F(InstalledTree, SystemdAcceptsTheUserUnits) {
    if (std::string(SYSTEMD_ANALYZE).empty())
        GTEST_SKIP() << "systemd-analyze is not installed (Debian's systemd; ./run.sh installs it)";
    std::string units = mPrefix + "/lib/systemd/user";
    EXPECT_EQ(filesIn(units), (std::set<std::string>{"hbinderd.service", "nimbrel-sim.service"}));
    // A user manager of the test's own, with a runtime folder of its own.
    std::string runtime = mDir.path() + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    // The command of docs/hostbinder.md; its manual pages (Documentation=)
    // resolve with the prefix off MANPATH.
    std::vector<std::string> verify{SYSTEMD_ANALYZE, "--user", "verify",
                                    units + "/hbinderd.service", units + "/nimbrel-sim.service"};
    Outcome r = run(verify, {{"XDG_RUNTIME_DIR", runtime}, {"MANPATH", "/nonexistent"}});
    EXPECT_EQ(r.code, 0) << describe(verify, r);
    EXPECT_EQ(r.output, "") << describe(verify, r);

    // Exactly the installed programs, where systemd would start them.
    for (const auto& [unit, command] :
         {std::pair{"hbinderd", "hbinderd --socket %t/hostbinder/hub"},
          std::pair{"nimbrel-sim", "nimbrel-sim"}}) {
        std::ifstream in(units + "/" + unit + ".service");
        std::vector<std::string> starts;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("ExecStart=", 0) == 0) starts.push_back(line);
        }
        EXPECT_EQ(starts,
                  std::vector<std::string>{"ExecStart=" + mPrefix + "/bin/" + command})
            << unit;
    }
}

}  // namespace
