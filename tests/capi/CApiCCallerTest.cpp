// The C test program: the public header compiles as C, and a C process that
// links libNimbrel drives the service through it.
#include "CApiFixture.h"

#ifndef CAPI_C_CALLER
#error "CAPI_C_CALLER must name the C test program"
#endif

namespace capi_test {
namespace {

// Runs the C program as a separate process against a live test service and checks both ends: what
// the program printed for each call, and what the service recorded on each connection.
TEST_F(CApiTest, ACProgramDrivesTheServiceThroughThePublicHeader) {
    ASSERT_TRUE(service.start());
    // Set before the program starts, since its SendQuery prints this text as "answer fullscreen".
    ASSERT_TRUE(service.setQueryAnswer("fullscreen"));
    nimbrel_test::Peer program = nimbrel_test::Peer::exec(CAPI_C_CALLER, {});
    ASSERT_TRUE(program.exitedWith(0, nimbrel_test::Millis(30000)));
    // The whole output must match, order included, so a changed print in the C program needs a
    // change here.
    EXPECT_EQ(program.output(),
              "RegisterOnReceiveEvent 0\n"
              "RegisterOnReceiveMessage 0\n"
              "IsServiceAvailable 1\n"
              "SendKeyCode 0\n"
              "LoadPage 0\n"
              "LoadPage(NULL) 1\n"
              "ShowPage 0\n"
              "SetBrowserEnabled 0\n"
              "SendCommand 0\n"
              "SendQuery 0\n"
              "answer fullscreen\n"
              "LaunchBrowser 10\n"
              "RegisterHotkeySet 0\n"
              "ExitBrowser 0\n"
              "ReInit -1\n"
              "SendMessage 0\n");
    // LoadPage(NULL) returned 1 and has no entry here, so it never reached the service. The
    // closing disconnect() comes from ReInit.
    EXPECT_EQ(service.calls(1),
              (Records{"connect()", "SendKeyCode(1, 415, 0, 2)",
                       "LoadPage(\"http://c.example/\", 2)", "SetPageVisible(1, 2)",
                       "SetBrowserEnabled(1, \"http://c.example/\")", "SendCommand(11, \"on\")",
                       "SendQuery(2, 64, \"seed\")", "SendQuery(1, 512, \"\")",
                       "SendCommand(20, \"415^416^-2147483648\")", "SendCommand(12, \"page\")",
                       "disconnect()"}));
    // The first command after ReInit connects anew; SendMessage travels as command 1, its number
    // and text joined by "^".
    EXPECT_EQ(service.calls(2), (Records{"connect()", "SendCommand(1, \"3^after-reinit\")"}));
}

}  // namespace
}  // namespace capi_test
