// The suite's reading of callgrind_annotate: on a listing in the shape it
// prints, and on a real run of callgrind when valgrind is installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Callgrind.h"

namespace {

using nimbrel_bench::callgrindCount;
using nimbrel_bench::parseCallgrindAnnotate;

// A fixed listing whose function lines each exercise one matching rule: the function under its own
// source file, the same function under a header it inlined, and transactRaw, whose name merely
// begins the same way. The loader line repeats the program total, so a parser that summed lines
// would not get 1,234,567.
const char kListing[] = R"(--------------------------------------------------------------------------------
Profile data file 'cg.out' (creator: callgrind-3.19.0)
--------------------------------------------------------------------------------
Events recorded:  Ir
Thresholds:       100
--------------------------------------------------------------------------------
Ir
--------------------------------------------------------------------------------
1,234,567 (100.0%)  PROGRAM TOTALS

--------------------------------------------------------------------------------
Ir                   file:function
--------------------------------------------------------------------------------
1,234,567 (100.0%)  ???:0x000000000001aba0 [/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2]
   40,000 ( 3.24%)  hostbinder/src/BpBinder.cpp:android::BpBinder::transact(unsigned int, android::Parcel const&, android::Parcel*, unsigned int) [libNimbrel.so]
    2,500 ( 0.20%)  /usr/include/c++/12/bits/stl_vector.h:android::BpBinder::transact(unsigned int, android::Parcel const&, android::Parcel*, unsigned int)
      900 ( 0.07%)  hostbinder/src/BpBinder.cpp:android::BpBinder::transactRaw(int) [libNimbrel.so]
)";

TEST(CallgrindListing, TotalsAndEveryLineOfTheFunction) {
    // The open parenthesis ends the name, so transactRaw's 900 stays out and the sum is 40,000 +
    // 2,500 = 42,500.
    auto counts = parseCallgrindAnnotate(kListing, "android::BpBinder::transact(");
    EXPECT_EQ(counts.total, 1234567);
    // Inlined parts are listed under the file they came from: all count.
    EXPECT_EQ(counts.function, 42500);
    // A function that is not listed counts 0 and leaves the total intact, while a listing without
    // a totals line gives a total of -1.
    auto absent = parseCallgrindAnnotate(kListing, "Nimbrel_SendKeyCode(");
    EXPECT_EQ(absent.total, 1234567);
    EXPECT_EQ(absent.function, 0);
    EXPECT_EQ(parseCallgrindAnnotate("nothing here\n", "f(").total, -1);
}

TEST(CallgrindListing, LeadingCounts) {
    EXPECT_EQ(callgrindCount("12,063,340 (100.0%)  PROGRAM TOTALS"), 12063340);
    EXPECT_EQ(callgrindCount("     5 ( 0.00%)  a.c:f"), 5);
    EXPECT_EQ(callgrindCount("Ir  file:function"), -1);
    EXPECT_EQ(callgrindCount(""), -1);
    EXPECT_EQ(callgrindCount("   "), -1);
    // About 1e20, beyond what 64 bits hold: the answer is -1, not a wrapped or clamped count.
    EXPECT_EQ(callgrindCount("99,999,999,999,999,999,999 (1%) x"), -1);
}

// The name goes into a shell command unquoted, so pass plain program names.
bool onPath(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Gives the exit code, or -1 when the command was killed by a signal or could not be started.
int runQuietly(const std::string& cmd) {
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What callgrind and its annotator really print, read as the suite reads it.
TEST(CallgrindListing, ReadsARealRun) {
#ifdef NIMBREL_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitized program";
#endif
    if (!onPath("valgrind") || !onPath("callgrind_annotate")) {
        GTEST_SKIP() << "valgrind is not installed (./run.sh bench installs it)";
    }
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/nimbrel-callgrind-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/cg.out";
    ASSERT_EQ(runQuietly("valgrind --tool=callgrind --callgrind-out-file=" + out + " --log-file=" +
                         out + ".log " + NIMBRELCTL_PATH + " --help >/dev/null"),
              0);
    std::string listing;
    // Inclusive counts add what a function's callees cost, and a threshold of 100 keeps cheap
    // functions in the listing.
    FILE* p = popen(("callgrind_annotate --inclusive=yes --threshold=100 " + out).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    // Only after pclose has waited for the annotator, which reads its input from this directory.
    runQuietly(std::string("rm -rf ") + dir);

    auto counts = parseCallgrindAnnotate(listing, "nimbrelctl::Ctl::run(");
    EXPECT_GT(counts.total, 100000) << listing.substr(0, 2000);
    EXPECT_GT(counts.function, 0) << listing.substr(0, 2000);
    // Strictly less, since the loader and startup code run outside Ctl::run.
    EXPECT_LT(counts.function, counts.total);
}

}  // namespace
