#include "Readiness.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nimbrel_tools {

namespace {

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool announceReady(const std::string& readyFile, const std::string& line,
                   const std::string& status, std::string* why) {
    // Without a manager listening there is nobody to tell; sd_notify would
    // say so by its result, the check keeps it from doing any work at all.
    if (std::getenv("NOTIFY_SOCKET") != nullptr) {
        std::string state = "READY=1\nSTATUS=" + status;
        sd_notify(0, state.c_str());
    }
    if (readyFile.empty()) return true;
    std::string partial = readyFile + ".partial";
    // Only ours to read: the service's start line holds its view's token.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write " + partial + ": " + std::strerror(errno);
        return false;
    }
    bool written = writeAll(fd, line + "\n");
    int saved = errno;
    ::close(fd);
    if (!written || ::rename(partial.c_str(), readyFile.c_str()) != 0) {
        *why = "cannot write " + readyFile + ": " + std::strerror(written ? errno : saved);
        ::unlink(partial.c_str());
        return false;
    }
    return true;
}

void announceStopping() {
    if (std::getenv("NOTIFY_SOCKET") != nullptr) sd_notify(0, "STOPPING=1");
}

}  // namespace nimbrel_tools
