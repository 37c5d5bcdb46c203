// For tests of nimbrel-sim's view: the address its start line gives, and a
// raw reader of its event stream that reads only when told to.
#pragma once

#include <optional>
#include <string>

#include "E2eFixture.h"

namespace nimbrel_e2e {

struct ViewAddress {
    std::string host;
    int port = 0;
    std::string token;
    std::string url;  // as printed, token included
};

// From the simulator's "info published ... view=..." line.
std::optional<ViewAddress> viewAddressOf(ToolProcess& sim);

// `name` as found on PATH, or empty.
std::string findOnPath(const std::string& name);

// GET /events on a socket of its own; what arrived is kept as text (chunk
// sizes and all), read only inside readUntil.
class EventStreamReader {
public:
    // `receiveBuffer` > 0 shrinks the socket's receive buffer before it
    // connects, so a reader that stops reading soon holds the sender up.
    // `withToken` asks for the stream as the page does, showing its token.
    EventStreamReader(const ViewAddress& address, int receiveBuffer = 0, bool withToken = false);
    ~EventStreamReader();
    EventStreamReader(const EventStreamReader&) = delete;
    EventStreamReader& operator=(const EventStreamReader&) = delete;

    bool connected() const { return mFd >= 0; }
    // Reads until `text` appears after the cursor, then moves the cursor
    // past it. False on timeout or when the server closed the stream.
    bool readUntil(const std::string& text, Millis timeout = 10000ms);
    // Takes what has arrived, at most `most` bytes, without waiting: a
    // reader that keeps up, or one that only trickles.
    void readAvailable(size_t most);
    const std::string& received() const { return mText; }

private:
    int mFd = -1;
    std::string mText;
    size_t mCursor = 0;
};

}  // namespace nimbrel_e2e
