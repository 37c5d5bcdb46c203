// A hub, the recording service and a C-interface caller, each a process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CApiClient.h"
#include "MultiProcess.h"
#include "RecordingService.h"

namespace capi_test {

using nimbrel_test::Millis;
using Records = std::vector<std::string>;

class CApiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hub.start()); }

    void startBoth() {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(client.start());
        ASSERT_EQ(client.call("RegisterCallbacks"), "0 0");
    }

    // Sends an event to every client the service has ever numbered, as a
    // broadcast would; the C callbacks' log then tells how many reached them.
    void broadcastEvent(nimbrel_test::RecordingService& to, int32_t evt, int32_t index) {
        for (int c = 1, n = to.connects(); c <= n; ++c) to.sendEvent(c, evt, index);
    }

    // Declared in this order so that the caller goes first and the hub last.
    nimbrel_test::Hub hub;
    nimbrel_test::RecordingService service;
    CApiClient client;
};

}  // namespace capi_test
