/*
 * Builds the hello frames, sends one and waits for the single answer that fits it. Both greetings
 * go through exchange, which sends, reads with readFrame and checks the answer's type. The bytes
 * read live in a FrameReader, which the process greeting keeps to itself and the thread greeting
 * borrows from its caller, so that later reads go on from there.
 */
#include "Greeting.h"

#include <cerrno>
#include <chrono>

#include "Frames.h"
#include "Os.h"

namespace hostbinder {

std::vector<uint8_t> helloProcessFrame(uint32_t maxThreads) {
    HelloProcess hello{};
    hello.version = kProtocolVersion;
    hello.maxThreads = maxThreads;
    return HelloProcessFrame::encode(hello);
}

std::vector<uint8_t> helloThreadFrame(uint64_t procId, uint32_t threadNo, bool looper,
                                      uint32_t lane) {
    HelloThread hello{};
    hello.procId = procId;
    hello.threadNo = threadNo;
    hello.looper = looper ? 1u : 0u;
    hello.lane = lane;
    return HelloThreadFrame::encode(hello);
}

int readFrame(int fd, FrameReader* reader, FrameView* frame, int timeoutMs,
              std::vector<int>* fds) {
    using Clock = std::chrono::steady_clock;
    // No clock read on a thread's every frame: only a bounded wait needs one.
    const auto deadline =
        timeoutMs >= 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point();
    for (;;) {
        // Less than a header is no frame yet (next() would say None): read.
        if (reader->pending() >= sizeof(FrameHeader)) {
            // A frame already buffered is returned before the deadline is looked at, so even a
            // timeout of 0 can succeed.
            switch (reader->next(frame)) {
                case FrameReader::Result::Frame: return 1;
                case FrameReader::Result::Oversized:
                case FrameReader::Result::Broken: return -EPROTO;
                case FrameReader::Result::None: break;
            }
        }
        if (timeoutMs >= 0) {
            // The deadline is fixed once, so bytes that trickle in do not extend it: 300 ms into a
            // wait of 1000, the next one lasts at most 700. The cast drops fractions, so less than
            // 1 ms left is a timeout.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || os::waitReadable(fd, -1, static_cast<int>(left.count())) == 0) {
                return -ETIMEDOUT;
            }
        }
        size_t room = 0;
        uint8_t* at = reader->room(&room);
        ssize_t n = fds != nullptr ? os::readSomeWithFds(fd, at, room, fds)
                                   : os::readSome(fd, at, room);
        if (n == -EAGAIN) continue;
        if (n < 0) return static_cast<int>(n);
        // An end of stream is orderly only between frames; with part of one buffered it counts as
        // a broken connection.
        if (n == 0) return reader->pending() == 0 ? 0 : -ECONNRESET;
        reader->commit(static_cast<size_t>(n));
    }
}

namespace {

// Sends the hello and reads the answer of `type`, all within `timeoutMs`.
int exchange(int fd, const std::vector<uint8_t>& hello, uint32_t type, int timeoutMs,
             FrameReader* reader, FrameView* answer, std::vector<int>* fds = nullptr) {
    int r = os::sendWithin(fd, hello.data(), hello.size(), timeoutMs);
    if (r < 0) return r;
    r = readFrame(fd, reader, answer, timeoutMs, fds);
    // A hub that hangs up before answering speaks no protocol we know.
    if (r == 0) return -EPROTO;
    if (r < 0) return r;
    return answer->type() == type ? 0 : -EPROTO;
}

}  // namespace

int greetAsProcess(int fd, uint32_t maxThreads, int timeoutMs, Welcome* welcome) {
    FrameReader reader;
    FrameView answer;
    int r = exchange(fd, helloProcessFrame(maxThreads), MSG_WELCOME, timeoutMs, &reader, &answer);
    if (r < 0) return r;
    // The size must match exactly: a welcome with a longer body is refused as well as a shorter
    // one.
    if (answer.bodySize() != sizeof *welcome || !answer.fixed(welcome)) return -EPROTO;
    return 0;
}

int greetAsThread(int fd, uint64_t procId, uint32_t threadNo, bool looper, int timeoutMs,
                  FrameReader* reader, uint32_t lane, std::vector<int>* fds) {
    FrameView answer;
    // Only the type of the readiness frame is checked; its body is not read.
    return exchange(fd, helloThreadFrame(procId, threadNo, looper, lane), MSG_THREAD_READY,
                    timeoutMs, reader, &answer, fds);
}

}  // namespace hostbinder
