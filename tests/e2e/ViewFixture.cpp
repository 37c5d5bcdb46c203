/*
 * Finds the simulator's view and follows its event stream over a plain TCP socket. viewAddressOf
 * takes host, port and token from the tool's printed lines, and the reader's constructor uses them
 * to connect and send one GET. After that, bytes leave the socket only while readUntil or
 * readAvailable runs. Both append to the same mText, but only readUntil moves the cursor through
 * it.
 */
#include "ViewFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace nimbrel_e2e {

std::optional<ViewAddress> viewAddressOf(ToolProcess& sim) {
    static const std::regex view(R"re(view="(http://([0-9.]+):(\d+)/#token=([0-9a-f]+))")re");
    for (const auto& line : sim.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, view)) {
            return ViewAddress{m[2], std::stoi(m[3]), m[4], m[1]};
        }
    }
    return std::nullopt;
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH, as between two colons, means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

EventStreamReader::EventStreamReader(const ViewAddress& address, int receiveBuffer, bool withToken) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(address.port));
    ::inet_pton(AF_INET, address.host.c_str(), &to.sin_addr);
    const std::string target = withToken ? "/events?token=" + address.token : "/events";
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address.host + ":" +
                          std::to_string(address.port) + "\r\nAccept: text/event-stream\r\n\r\n";
    // A failed connect or a short send leaves mFd at -1, so connected() is false and both read
    // methods take nothing.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return;
    }
    mFd = fd;
}

EventStreamReader::~EventStreamReader() {
    if (mFd >= 0) ::close(mFd);
}

bool EventStreamReader::readUntil(const std::string& text, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The search covers all text after the cursor, not just the last read, so a match split
        // across two reads is found.
        size_t at = mText.find(text, mCursor);
        if (at != std::string::npos) {
            mCursor = at + text.size();
            return true;
        }
        // Worked out anew on each pass, so neither an interrupt nor a trickle of other data
        // extends the deadline.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (mFd < 0 || left.count() <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[65536];
        ssize_t n = ::read(mFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        mText.append(buf, static_cast<size_t>(n));
    }
}

void EventStreamReader::readAvailable(size_t most) {
    char buf[65536];
    while (mFd >= 0 && most > 0) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        ssize_t n = ::read(mFd, buf, std::min(most, sizeof buf));
        if (n <= 0) return;
        mText.append(buf, static_cast<size_t>(n));
        most -= static_cast<size_t>(n);
    }
}

}  // namespace nimbrel_e2e
