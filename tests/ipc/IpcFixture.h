// A hub and the service role for each test, with the channel helpers.
#pragma once

#include <binder/IServiceManager.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IpcPeers.h"
#include "MultiProcess.h"

namespace ipc_test {

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub comes first, since the service role registers its objects while it starts.
        ASSERT_TRUE(mHub.start());
        mService = nimbrel_test::Peer::spawn("ipc_service");
        ASSERT_TRUE(mService.waitReady()) << "service role did not come up";
        // Start-up may trace too; emptying both records lets a test compare exact lists.
        serviceTraces();
        takeTraces();
    }

    void TearDown() override {
        // A killed service can neither answer nor exit with 0.
        if (mServiceKilled) return;
        mService.channel().send("quit");
        EXPECT_TRUE(mService.exitedWith(0));
    }

    android::sp<android::IBinder> lookUp(const char* name) {
        return android::defaultServiceManager()->getService(android::String16(name));
    }

    // The lines the service's operations sent since the last call.
    std::vector<std::string> serviceCalls() {
        std::vector<std::string> lines;
        mService.channel().send("sync");
        for (;;) {
            auto line = mService.channel().recv();
            if (!line) {
                ADD_FAILURE() << "service did not answer sync";
                break;
            }
            // The service echoes the word on the channel its operations report on, so the reports
            // of calls that have returned arrive before it.
            if (*line == "sync") break;
            lines.push_back(*line);
        }
        return lines;
    }

    // Sends a command to the service and returns its one-line answer.
    std::string ask(const std::string& command) {
        mService.channel().send(command);
        // Takes whatever line is next, so reports of earlier calls must be drained first, with
        // serviceCalls().
        auto line = mService.channel().recv();
        return line ? *line : "<no answer>";
    }

    std::string serviceStdout() {
        std::string line = ask("stdout");
        if (line.rfind("stdout ", 0) != 0) return "<no answer: " + line + ">";
        return unescapeLine(line.substr(7));
    }

    // The service's debugPrintf calls since the last call (takeTraces there).
    std::vector<std::string> serviceTraces() {
        std::vector<std::string> lines;
        mService.channel().send("traces");
        for (;;) {
            auto line = mService.channel().recv();
            if (!line) {
                ADD_FAILURE() << "service did not answer traces";
                break;
            }
            // Traces carry a prefix, so a trace reading "end" cannot close the list early.
            if (*line == "end") break;
            if (line->rfind("trace ", 0) != 0) {
                ADD_FAILURE() << "unexpected line from the service: " << *line;
                continue;
            }
            lines.push_back(unescapeLine(line->substr(6)));
        }
        return lines;
    }

    void killService() {
        mService.kill(9);
        mService.wait();
        // Keeps TearDown from waiting for an answer that cannot come; the helpers that ask the
        // service something fail from here on.
        mServiceKilled = true;
    }

    // Declared before mService, so the service peer is destroyed first, while the hub still
    // exists.
    nimbrel_test::Hub mHub;
    nimbrel_test::Peer mService;
    bool mServiceKilled = false;
};

}  // namespace ipc_test
