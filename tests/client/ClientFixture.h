// Shared pieces of the client core tests: a hub and a recording service per
// test, with this test process as the client.
#pragma once

#include <binder/ProcessState.h>
#include <gtest/gtest.h>

#include <string>

#include "MultiProcess.h"
#include "NimbrelClient.h"
#include "RecordingService.h"
#include "util_threads.h"

// Reads the class-wide state that NimbrelClient keeps private
// (ClientFixture.cpp), without a word of the tests in the installed header.
struct NimbrelClientTestAccess {
    static const void* deathNotifier();
    static bool holdsService();
};

namespace client_test {

using namespace nimbrel_test;
using android::sp;
using android::wp;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mHub.start({"-v"}));
        // Callbacks and death notices arrive on pool threads of this process.
        android::ProcessState::self()->startThreadPool();
    }
    void TearDown() override {
        // A service that was not killed on purpose must still be well.
        if (mService.pid() > 0 && !mService.peer().wait(0ms)) {
            EXPECT_TRUE(mService.quit()) << "the service peer did not end cleanly";
        }
    }

    // Service look-ups that this process has made so far, from the hub's trace.
    int lookups() const;

    Hub mHub;
    RecordingService mService;
};

// Counts the occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle);

}  // namespace client_test
