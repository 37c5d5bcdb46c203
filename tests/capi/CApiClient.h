// A C-interface caller in a process of its own, driven line by line.
//
// The peer role "capi_client" starts a binder thread pool (as a host process
// on a set does; start(false) starts none, as the C example) and runs one Nimbrel_* call per request line, answering with
// its result. Its C callbacks record what they receive; the test reads that
// log. Texts travel as single words: NULL stands for a null pointer, EMPTY for
// the empty text.
#pragma once

#include <string>
#include <vector>

#include "MultiProcess.h"

namespace capi_test {

class CApiClient {
public:
    bool start(bool pool = true);
    // With a pool of its one main thread, which a busy callback keeps from
    // anything else the process is sent (death notices included).
    bool startWithOnePoolThread();
    // Sends one request line; the first answer line ("" when none came).
    std::string call(const std::string& request, nimbrel_test::Millis timeout = nimbrel_test::Millis(10000));
    int callInt(const std::string& request, nimbrel_test::Millis timeout = nimbrel_test::Millis(10000));
    // What the C callbacks have seen so far, one entry per delivery:
    // "event CODE INDEX" or "message CODE TEXT", and "reenter RESULT" when a
    // callback called back into the library.
    std::vector<std::string> callbackLog();
    // The peer's debugPrintf calls since the last take, each "LEVEL TAG
    // MESSAGE" with its newlines.
    std::vector<std::string> traces();
    // Standard output of the peer between capture() and captured().
    void capture();
    std::string captured();
    nimbrel_test::Peer& peer() { return mPeer; }

private:
    nimbrel_test::Peer mPeer;
};

}  // namespace capi_test
