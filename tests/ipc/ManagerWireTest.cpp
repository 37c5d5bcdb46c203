// INimbrel across real processes: proxy in the test, recording stub in the
// service role.
#include <errno.h>
#include <string.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "IpcFixture.h"

using namespace android;
using namespace ipc_test;
using nimbrel_test::StdoutCapture;
using nimbrel_test::statusName;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// One row per operation, checked from four sides: the returned value, what the service's object
// reported, and the traces of the proxy and of the stub.
struct WireCase {
    const char* name;
    std::function<std::string(INimbrel&)> call;  // returns the result, if any
    std::vector<std::string> received;            // at the service, in order
    std::string result;
    std::vector<std::string> sent;  // debugPrintf calls of the proxy
    std::vector<std::string> seen;  // debugPrintf calls of the stub
};

// Wraps an operation without a result, so its row can still give the string that call must return.
std::string noResult(std::function<void()> f) {
    f();
    return "";
}

TEST_F(IpcTest, EveryOperationCarriesItsFieldsInOrder) {
    sp<INimbrel> manager = interface_cast<INimbrel>(lookUp(kManagerName));
    ASSERT_NE(manager, nullptr);
    // Must outlive the table, since the SendQuery row captures it by reference. The initializer
    // zeroes the bytes after "seed", so the array is a valid text before and after the call.
    char answer[512] = "seed";
    const std::vector<WireCase> cases = {
        {"disconnect", [](INimbrel& m) { return noResult([&] { m.disconnect(); }); },
         {"disconnect"}, "", {"3 [NIMBREL] Send DISCONNECT\n"},
         {"3 [NIMBREL] Receive DISCONNECT\n"}},
        {"SendKeyCode",
         [](INimbrel& m) {
             // 0x80000001 arrives as 2147483649 and 0xffffffff as 4294967295, which shows that the
             // top bit survives as unsigned, while the index stays signed.
             return std::to_string(m.SendKeyCode(0x80000001u, 116, 0xffffffffu, -5));
         },
         {"SendKeyCode 2147483649 116 4294967295 -5"},
         std::to_string(ReportingNimbrel::kKeyResult), {"3 [NIMBREL] Send SEND_KEY_EVENT\n"},
         {"3 [NIMBREL] Receive SEND_KEY_EVENT\n"}},
        // The stub has no receive line for this code.
        {"SendMouseCode",
         [](INimbrel& m) { return std::to_string(m.SendMouseCode(1, 2, 3, 4, 5, 6, -7)); },
         {"SendMouseCode 1 2 3 4 5 6 -7"}, std::to_string(ReportingNimbrel::kMouseResult),
         {"3 [NIMBREL] Send SEND_MOUSE_EVENT\n"}, {}},
        {"LoadPage",
         [](INimbrel& m) { return noResult([&] { m.LoadPage("http://a/b?c=1^2", 3); }); },
         {"LoadPage [http://a/b?c=1^2] 3"}, "", {"3 [NIMBREL] Send LOAD_PAGE\n"},
         {"3 [NIMBREL] Receive LOAD_PAGE\n"}},
        {"UnloadPage", [](INimbrel& m) { return noResult([&] { m.UnloadPage(-1); }); },
         {"UnloadPage -1"}, "", {"3 [NIMBREL] Send UNLOAD_PAGE\n"},
         {"3 [NIMBREL] Receive UNLOAD_PAGE\n"}},
        {"SetPageVisible", [](INimbrel& m) { return noResult([&] { m.SetPageVisible(1, 9); }); },
         {"SetPageVisible 1 9"}, "", {"3 [NIMBREL] Send SetPageVisible\n"},
         {"3 [NIMBREL] Receive SET_VISIBLE\n"}},
        {"SetBrowserEnabled",
         [](INimbrel& m) { return noResult([&] { m.SetBrowserEnabled(0, "about:blank"); }); },
         {"SetBrowserEnabled 0 [about:blank]"}, "", {"3 [NIMBREL] Send SetBrowserEnabled\n"},
         {"3 [NIMBREL] Receive SET_BROWSER_ENABLED\n"}},
        {"SetBrowserUrl", [](INimbrel& m) { return noResult([&] { m.SetBrowserUrl(""); }); },
         {"SetBrowserUrl []"}, "", {"3 [NIMBREL] Send SetBrowserUrl\n"},
         {"3 [NIMBREL] Receive SET_BROWSER_URL\n"}},
        {"SendCommand", [](INimbrel& m) { return noResult([&] { m.SendCommand(4, "a^b c"); }); },
         {"SendCommand 4 [a^b c]"}, "", {"3 [NIMBREL] Send SendCommand\n"},
         {"3 [NIMBREL] Receive SEND_COMMAND\n"}},
        {"SendQuery",
         [&](INimbrel& m) {
             // The buffer serves both ways: "seed" goes out in it and the service's default
             // answer, "FLINGO", comes back in it.
             m.SendQuery(2, sizeof answer, answer);
             return std::string(answer);
         },
         {"SendQuery 2 512 [seed] zero-filled"}, "FLINGO", {"3 [NIMBREL] Send SendQuery\n"},
         {"3 [NIMBREL] Receive SEND_QUERY\n"}},
        // Not dispatched by the stub: the service's operations are never called,
        // and the proxy prints what it read from the empty default reply.
        {"AddEvRx", [](INimbrel& m) { return noResult([&] { m.AddEvRx(); }); }, {}, "",
         {"3 [NIMBREL] Send AddEventRecipient\n", "3 [NIMBREL] Get ret:0\n"},
         {"3 [NIMBREL] Receive unknown code(0000000b)\n"}},
        {"RemoveEvRx", [](INimbrel& m) { return noResult([&] { m.RemoveEvRx(); }); }, {}, "",
         {"3 [NIMBREL] Send RemoveEventRecipient\n", "3 [NIMBREL] Get ret:0\n"},
         {"3 [NIMBREL] Receive unknown code(0000000c)\n"}},
    };

    std::string printed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string result;
        {
            // Captures this process alone, so it covers what the proxy prints; the service's
            // output is asked for after the loop.
            StdoutCapture capture;
            result = c.call(*manager);
            printed += capture.text();
        }
        EXPECT_EQ(result, c.result);
        // Must run before serviceTraces(), which would take unread report lines for unexpected
        // ones. Both calls also empty their records, so the next row starts from nothing.
        EXPECT_EQ(serviceCalls(), c.received);
        EXPECT_EQ(takeTraces(), c.sent);
        EXPECT_EQ(serviceTraces(), c.seen);
    }
    // Every trace of this interface is above the fixed threshold.
    EXPECT_EQ(printed, "");
    // The stub traced most of these calls, so silence here shows that level 3 stays off standard
    // output in the service as well.
    EXPECT_EQ(serviceStdout(), "");
}

// Each request laid out as the interface defines it, spelled once here: the
// stub must read these fields in this order, and the proxy must write exactly
// these bytes. A service or a client built elsewhere relies on both.
struct LayoutCase {
    // The transaction code, written as a number because it is part of the contract with peers.
    uint32_t code;
    // What follows the interface token, in the notation of buildRequest.
    std::vector<std::string> fields;
    std::string received;  // what the recording operation reports
    std::function<void(INimbrel&)> send;
};

// Shared by the stub test and the proxy test, so both directions are held to one table. It is
// built on first use and kept.
const std::vector<LayoutCase>& layouts() {
    // Static storage lets the lambda in the last row use it without a capture. Its 16 bytes match
    // the "i32:16" in that row. The wire recorder writes no answer, so the seed is not replaced.
    static char seed[16] = "seed";
    static const std::vector<LayoutCase> cases = {
        {2, {"i32:1", "i32:415", "i32:3", "i32:-4"}, "SendKeyCode 1 415 3 -4",
         [](INimbrel& m) { m.SendKeyCode(1, 415, 3, -4); }},
        {3, {"i32:1", "i32:2", "i32:3", "i32:4", "i32:5", "i32:6", "i32:-7"},
         "SendMouseCode 1 2 3 4 5 6 -7", [](INimbrel& m) { m.SendMouseCode(1, 2, 3, 4, 5, 6, -7); }},
        {4, {"cstr:http://a/", "i32:3"}, "LoadPage [http://a/] 3",
         [](INimbrel& m) { m.LoadPage("http://a/", 3); }},
        {5, {"i32:-2"}, "UnloadPage -2", [](INimbrel& m) { m.UnloadPage(-2); }},
        {6, {"i32:1", "i32:9"}, "SetPageVisible 1 9", [](INimbrel& m) { m.SetPageVisible(1, 9); }},
        {7, {"i32:1", "cstr:about:blank"}, "SetBrowserEnabled 1 [about:blank]",
         [](INimbrel& m) { m.SetBrowserEnabled(1, "about:blank"); }},
        {8, {"cstr:http://u/"}, "SetBrowserUrl [http://u/]",
         [](INimbrel& m) { m.SetBrowserUrl("http://u/"); }},
        {9, {"i32:4", "cstr:a^b"}, "SendCommand 4 [a^b]",
         [](INimbrel& m) { m.SendCommand(4, "a^b"); }},
        {10, {"i32:2", "i32:16", "str8:seed"}, "SendQuery 2 16 [seed] zero-filled",
         [](INimbrel& m) { m.SendQuery(2, sizeof seed, seed); }},
    };
    return cases;
}

TEST_F(IpcTest, StubReadsEachRequestAsTheInterfaceLaysItOut) {
    sp<IBinder> binder = lookUp(kManagerName);
    ASSERT_NE(binder, nullptr);
    for (const auto& c : layouts()) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        // Goes around the proxy: the parcel is built by hand, so a mistake shared by proxy and
        // stub cannot cancel itself out.
        RawResult r = rawTransact(binder, c.code, "halvex.INimbrel", c.fields);
        EXPECT_EQ(statusName(r.status), statusName(NO_ERROR));
        // Demands exactly one report, so a request that was dispatched twice would fail too.
        EXPECT_THAT(serviceCalls(), ElementsAre(c.received));
    }
}

TEST_F(IpcTest, ProxyWritesEachRequestAsTheInterfaceLaysItOut) {
    // This name leads to the recorder, which accepts each code and sends back the raw request
    // instead of decoding it.
    sp<INimbrel> wire = interface_cast<INimbrel>(lookUp(kWireName));
    ASSERT_NE(wire, nullptr);
    for (const auto& c : layouts()) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        Parcel expected;
        // Holds the token as well as the fields, so the comparison covers the whole request: a
        // change in a field's type, order or padding alters the hex.
        buildRequest(&expected, "halvex.INimbrel", c.fields);
        c.send(*wire);
        EXPECT_THAT(serviceCalls(),
                    ElementsAre("bytes " + std::to_string(c.code) + " " + hexOf(expected)));
    }
}

// A null text handed straight to the proxy goes out as "", so the fields
// after it arrive intact; a null query buffer is an empty seed.
TEST_F(IpcTest, NullTextsReachTheServiceAsEmptyTexts) {
    sp<INimbrel> manager = interface_cast<INimbrel>(lookUp(kManagerName));
    ASSERT_NE(manager, nullptr);
    manager->LoadPage(nullptr, 3);
    manager->SetBrowserEnabled(1, nullptr);
    manager->SetBrowserUrl(nullptr);
    manager->SendCommand(4, nullptr);
    manager->SendQuery(2, 16, nullptr);
    // The 3 behind the empty address and the zero-filled query buffer show that the neighbouring
    // fields did not shift.
    EXPECT_THAT(serviceCalls(), ElementsAre("LoadPage [] 3", "SetBrowserEnabled 1 []",
                                            "SetBrowserUrl []", "SendCommand 4 []",
                                            "SendQuery 2 16 [] zero-filled"));
}

TEST(Descriptors, AreTheTextsPeersSendAndCheck) {
    // The texts are spelled out, because a peer built separately sends and compares them
    // literally; renaming one here alone would get its calls refused.
    EXPECT_EQ(std::string(String8(INimbrelService::descriptor).c_str()), "halvex.INimbrelService");
    EXPECT_EQ(std::string(String8(INimbrel::descriptor).c_str()), "halvex.INimbrel");
    EXPECT_EQ(std::string(String8(INimbrelClient::descriptor).c_str()), "halvex.INimbrelClient");
}

TEST_F(IpcTest, CodesElevenAndTwelveGetTheDefaultAnswer) {
    sp<IBinder> binder = lookUp(kManagerName);
    ASSERT_NE(binder, nullptr);
    // 11 and 12 belong to operations the proxy offers but the stub does not dispatch; 0 and 13 lie
    // just outside the range of codes at either end.
    for (uint32_t code : {11u, 12u, 0u, 13u}) {
        SCOPED_TRACE(code);
        RawResult r = rawTransact(binder, code, "halvex.INimbrel", {});
        // Compared with a bare BBinder's answer to the same code, so the stub must pass the
        // transaction on and not make up a status.
        EXPECT_EQ(statusName(r.status), statusName(defaultAnswer(code)));
    }
    EXPECT_THAT(serviceCalls(), IsEmpty());
    EXPECT_THAT(serviceTraces(), ElementsAre("3 [NIMBREL] Receive unknown code(0000000b)\n",
                                             "3 [NIMBREL] Receive unknown code(0000000c)\n",
                                             "3 [NIMBREL] Receive unknown code(00000000)\n",
                                             "3 [NIMBREL] Receive unknown code(0000000d)\n"));

    // A service that does answer them: the proxies print the value as unsigned.
    sp<INimbrel> answering = interface_cast<INimbrel>(lookUp(kRawQueryName));
    ASSERT_NE(answering, nullptr);
    // This service answers -2, which printed as unsigned is 4294967296 - 2 = 4294967294.
    answering->AddEvRx();
    answering->RemoveEvRx();
    EXPECT_THAT(takeTraces(), ElementsAre("3 [NIMBREL] Send AddEventRecipient\n",
                                          "3 [NIMBREL] Get ret:4294967294\n",
                                          "3 [NIMBREL] Send RemoveEventRecipient\n",
                                          "3 [NIMBREL] Get ret:4294967294\n"));
}

TEST_F(IpcTest, AnotherInterfacesTokenIsRefusedForEveryHandledCode) {
    sp<IBinder> binder = lookUp(kManagerName);
    ASSERT_NE(binder, nullptr);
    // Fields that every code would accept, so only the token is wrong.
    const std::vector<std::string> fields = {"i32:1", "i32:2", "i32:3", "i32:4",
                                             "i32:5", "i32:6", "i32:7"};
    // Printed before the token is checked; code 3 has none.
    const char* const receiveLines[] = {
        nullptr,
        "3 [NIMBREL] Receive DISCONNECT\n",
        "3 [NIMBREL] Receive SEND_KEY_EVENT\n",
        nullptr,
        "3 [NIMBREL] Receive LOAD_PAGE\n",
        "3 [NIMBREL] Receive UNLOAD_PAGE\n",
        "3 [NIMBREL] Receive SET_VISIBLE\n",
        "3 [NIMBREL] Receive SET_BROWSER_ENABLED\n",
        "3 [NIMBREL] Receive SET_BROWSER_URL\n",
        "3 [NIMBREL] Receive SEND_COMMAND\n",
        "3 [NIMBREL] Receive SEND_QUERY\n",
    };
    // Two tokens of sibling interfaces and a request with no token at all; a near match must be
    // refused like a missing one.
    for (const char* token : {"halvex.INimbrelService", "halvex.INimbrelClient", "none"}) {
        // Codes 1 to 10 also index receiveLines, whose entry 0 is a filler.
        for (uint32_t code = 1; code <= 10; ++code) {
            SCOPED_TRACE(testing::Message() << token << " code " << code);
            RawResult r = rawTransact(binder, code, token, fields);
            EXPECT_EQ(statusName(r.status), statusName(PERMISSION_DENIED));
            // A refused call must leave the reply empty, with no partial result for the caller to
            // read.
            EXPECT_EQ(r.replySize, 0u);
            std::vector<std::string> expected;
            // For code 3 the entry is null, so the expected list stays empty and a trace would
            // fail the test.
            if (receiveLines[code] != nullptr) expected.push_back(receiveLines[code]);
            EXPECT_EQ(serviceTraces(), expected);
        }
    }
    // Checked once for all 30 requests: a single one that got through would leave its report here.
    EXPECT_THAT(serviceCalls(), IsEmpty());
}

TEST_F(IpcTest, MalformedTextFieldIsRefusedWithoutCallingTheService) {
    sp<IBinder> binder = lookUp(kManagerName);
    ASSERT_NE(binder, nullptr);
    struct Case {
        uint32_t code;
        std::vector<std::string> fields;
    };
    // The raw texts are 4 or 8 bytes long on purpose: a shorter one would be padded with zero
    // bytes, and the first of those would pass for the missing NUL.
    const Case cases[] = {
        {4, {}},                   // LoadPage, parcel ends before the address
        {4, {"raw:abcd"}},         // LoadPage, address without its NUL
        {7, {"i32:1"}},            // SetBrowserEnabled
        {7, {"i32:1", "raw:abcdefgh"}},
        {8, {}},                   // SetBrowserUrl
        {8, {"raw:http"}},
        {9, {"i32:3"}},            // SendCommand
        {9, {"i32:3", "raw:args"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " fields " << c.fields.size());
        RawResult r = rawTransact(binder, c.code, "halvex.INimbrel", c.fields);
        // The status must be BAD_VALUE, not NO_ERROR with an empty text, so the sender learns that
        // the request was not carried out.
        EXPECT_EQ(statusName(r.status), statusName(BAD_VALUE));
    }
    EXPECT_THAT(serviceCalls(), IsEmpty());

    // The same codes, well formed, still reach the service.
    rawTransact(binder, 8, "halvex.INimbrel", {"cstr:http"});
    // The counter-check: the same token and code with a proper NUL get through, so the refusals
    // above came from the text field. It also shows that the service still works after them.
    EXPECT_THAT(serviceCalls(), ElementsAre("SetBrowserUrl [http]"));
}

// ---- the query exchange ----

struct QueryCase {
    const char* name;
    uint32_t size;
    // Copied to the front of a buffer otherwise full of 'Z', so it needs its own NUL to be a text.
    std::string seed;  // bytes at the start of the buffer, NUL included if any
    std::string answerCommand;
    std::vector<std::string> received;
    // Must not be longer than the buffer, because the test copies it in without a bound.
    std::string after;  // the first bytes of the buffer afterwards; the rest as it was
};

TEST_F(IpcTest, QueryExchangeStaysWithinTheBuffer) {
    sp<INimbrel> manager = interface_cast<INimbrel>(lookUp(kManagerName));
    ASSERT_NE(manager, nullptr);
    // The length is needed: built from the literal alone, the string would end at the NUL and be
    // empty.
    const std::string N("\0", 1);
    // What one transaction carries on a set: served up to there, not past it.
    const uint32_t kMax = (1u << 20) - 8u * 1024;
    // kMax is 1048576 - 8192 = 1040384, and the rows test it and the next size up. At the small
    // end, "FLINGO" and its NUL fill a size of 7 exactly. With size 8 and a service that writes
    // eight x, the proxy must leave seven and a NUL.
    const std::vector<QueryCase> cases = {
        {"answer replaces the seed", 512, "ab" + N, "answer text FLINGO",
         {"SendQuery 2 512 [ab] zero-filled"}, "FLINGO" + N},
        {"empty answer keeps the seed", 512, "ab" + N, "answer text",
         {"SendQuery 2 512 [ab] zero-filled"}, "ab" + N},
        {"three-letter seed in a zero-filled buffer", 512, "abc" + N, "answer text",
         {"SendQuery 2 512 [abc] zero-filled"}, "abc" + N},
        {"size 0: nothing read, nothing written", 0, "", "answer text FLINGO",
         {"SendQuery 2 0 [] zero-filled"}, ""},
        {"seed filling the buffer goes out cut short", 4, "abcd", "answer text",
         {"SendQuery 2 4 [abc] zero-filled"}, "abcd"},
        {"answer of size characters is cut short", 8, "ab" + N, "answer fill",
         {"SendQuery 2 8 [ab] zero-filled"}, "xxxxxxx" + N},
        {"answer just fitting", 7, "ab" + N, "answer text FLINGO",
         {"SendQuery 2 7 [ab] zero-filled"}, "FLINGO" + N},
        {"largest size served", kMax, "ab" + N, "answer text FLINGO",
         {"SendQuery 2 " + std::to_string(kMax) + " [ab] zero-filled"}, "FLINGO" + N},
        {"answer filling the largest buffer still fits the reply", kMax, "ab" + N,
         "answer fill", {"SendQuery 2 " + std::to_string(kMax) + " [ab] zero-filled"},
         std::string(kMax - 1, 'x') + N},
        {"size above the limit is refused", kMax + 1, "keep" + N, "answer text FLINGO", {},
         "keep" + N},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer setting stays in the service until it is changed, so each row sends its own.
        // The "ok" must arrive before the query goes out.
        ASSERT_EQ(ask(c.answerCommand), "ok");
        // Exactly `size` bytes, so a sanitizer sees any access beyond them.
        std::vector<char> buffer(std::max<uint32_t>(c.size, 1), 'Z');
        // The bytes behind the seed stay 'Z', so a stray write shows. For size 0 the buffer is
        // still one byte, giving a valid pointer to a 'Z' that must survive.
        memcpy(buffer.data(), c.seed.data(), std::min<size_t>(c.seed.size(), buffer.size()));
        // Taken before the call and overlaid with the expected start, so the tail must come back
        // unchanged too.
        std::vector<char> expected = buffer;
        memcpy(expected.data(), c.after.data(), c.after.size());

        manager->SendQuery(2, c.size, buffer.data());
        // Buffers of a megabyte: a failure shows where they part, not all of them.
        auto parted = std::mismatch(buffer.begin(), buffer.end(), expected.begin());
        // If the buffers are equal this is their full length, and both excerpts below are empty
        // and compare equal.
        const size_t at = static_cast<size_t>(parted.first - buffer.begin());
        auto excerpt = [at](const std::vector<char>& b) {
            // At most 16 bytes from the first difference, cut off at the end of the buffer.
            return std::string(b.begin() + at, b.begin() + std::min(b.size(), at + 16));
        };
        EXPECT_EQ(excerpt(buffer), excerpt(expected)) << "the buffer differs from byte " << at;
        // An empty list in the refused row means that the operation was not called. Reading the
        // reports also clears the way for the next row's ask().
        EXPECT_EQ(serviceCalls(), c.received);
    }
}

TEST_F(IpcTest, LongAnswerFromAServiceIsCutToTheBuffer) {
    sp<INimbrel> manager = interface_cast<INimbrel>(lookUp(kRawQueryName));
    ASSERT_NE(manager, nullptr);
    std::vector<char> buffer(8, 'Z');
    // Makes the seed an empty text; the other bytes stay 'Z' to show how far the answer reaches.
    buffer[0] = '\0';
    manager->SendQuery(2, 8, buffer.data());
    // The service sends 100 characters; 7 of them and a NUL fill the 8 bytes. Both strings are
    // built with a length, so the NUL is compared as well.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("yyyyyyy\0", 8));
}

// Nothing failed to allocate: the refusal has a line of its own, printed
// like the allocation line (no level, no tag), and names the size.
TEST_F(IpcTest, OversizedQueryIsRefusedWithALineOfItsOwn) {
    sp<IBinder> binder = lookUp(kManagerName);
    ASSERT_NE(binder, nullptr);
    // One more than the largest size served: 1048576 - 8192 + 1 = 1040385.
    const uint32_t kPast = (1u << 20) - 8u * 1024 + 1;
    for (uint32_t size : {kPast, uint32_t{0xffffffff}}) {
        SCOPED_TRACE(size);
        // Sizes travel as signed words: 0xffffffff is written as -1 and must be read back as
        // 4294967295. "raw:" adds no bytes, so the request ends with the size.
        RawResult r = rawTransact(binder, 10, "halvex.INimbrel",
                                  {"i32:2", "i32:" + std::to_string(static_cast<int32_t>(size)),
                                   "raw:"});
        // A size over the limit gets its own status, unlike the BAD_VALUE of a malformed text.
        EXPECT_EQ(statusName(r.status), statusName(NO_MEMORY));
        EXPECT_EQ(r.replySize, 0u);
    }
    EXPECT_THAT(serviceCalls(), IsEmpty());
    // The receive line is traced before the size is looked at, so each refused request still
    // leaves one.
    EXPECT_THAT(serviceTraces(), ElementsAre("3 [NIMBREL] Receive SEND_QUERY\n",
                                             "3 [NIMBREL] Receive SEND_QUERY\n"));
    std::string printed = serviceStdout();
    // The bracket holds a number padded to four places, such as " 123". The pattern takes any such
    // number, so moving the code does not break the test.
    const std::string where = "###  BnNimbrel::onTransact\\[[ 0-9]{3}[0-9]\\], SEND_QUERY: size ";
    const std::regex lines(where + std::to_string(kPast) + " is more than a transaction carries!\n" +
                           where + "4294967295 is more than a transaction carries!\n");
    // regex_match must cover the whole text, so exactly these two lines, in this order, may have
    // been printed.
    EXPECT_TRUE(std::regex_match(printed, lines)) << printed;
}

TEST_F(IpcTest, DeadServiceLeavesTheQueryBufferUntouched) {
    sp<INimbrel> manager = interface_cast<INimbrel>(lookUp(kManagerName));
    ASSERT_NE(manager, nullptr);
    // The proxy was obtained while the service lived, so what fails now is the transaction and not
    // the lookup.
    killService();
    char buffer[16] = "seed";
    // "seed" and its NUL take bytes 0 to 4. Filling bytes 5 to 15 with 'Z' makes clearing or
    // writing the tail visible.
    memset(buffer + 5, 'Z', sizeof buffer - 5);
    char before[sizeof buffer];
    memcpy(before, buffer, sizeof buffer);
    manager->SendQuery(2, sizeof buffer, buffer);
    // Compares all 16 bytes, since a text comparison would stop at the NUL behind "seed".
    EXPECT_EQ(memcmp(buffer, before, sizeof buffer), 0);
    // The other operations carry on without a word.
    std::string printed;
    {
        StdoutCapture capture;
        // These operations return nothing, so printed output is the one sign of trouble a caller
        // could get from them here.
        manager->LoadPage("x", 1);
        manager->AddEvRx();
        printed = capture.text();
    }
    EXPECT_EQ(printed, "");
}

}  // namespace
