// The greeting: the first frame on each connection to the hub and the one
// frame that answers it, and the blocking read of one frame that it and a
// thread's connection share. Processes, the tools and the tests that speak
// raw frames all greet through here.
#pragma once

#include <cstdint>
#include <vector>

#include "Protocol.h"

namespace hostbinder {

std::vector<uint8_t> helloProcessFrame(uint32_t maxThreads);
// `lane`: the lane whose serving end the thread reads (0: none).
std::vector<uint8_t> helloThreadFrame(uint64_t procId, uint32_t threadNo, bool looper,
                                      uint32_t lane = 0);

// Reads one whole frame from `fd` through `reader`, waiting at most
// `timeoutMs` for it (-1: no bound). 1 and the frame (valid until the reader
// is next fed); 0 at end of stream before a frame began; -ETIMEDOUT; -EPROTO
// for a frame the wire does not allow; else -errno. With `fds`, the
// descriptors that came with the bytes are appended to it.
int readFrame(int fd, FrameReader* reader, FrameView* frame, int timeoutMs = -1,
              std::vector<int>* fds = nullptr);

// Greets the hub as a process on `fd` and reads its welcome, all within
// `timeoutMs`: 0, -ETIMEDOUT, -EPROTO when the answer is not a welcome (or
// the hub hung up first), or -errno.
int greetAsProcess(int fd, uint32_t maxThreads, int timeoutMs, Welcome* welcome);

// Greets the hub as thread `threadNo` of process `procId`; what the hub sends
// after its readiness stays in `reader`, for the thread's first reads, and
// descriptors that came with it in `fds`.
int greetAsThread(int fd, uint64_t procId, uint32_t threadNo, bool looper, int timeoutMs,
                  FrameReader* reader, uint32_t lane = 0, std::vector<int>* fds = nullptr);

}  // namespace hostbinder
