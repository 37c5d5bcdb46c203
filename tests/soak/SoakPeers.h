// The two peers of the soak: a service that calls its clients back as fast as
// it can, and a C client whose threads send every kind of command meanwhile.
//
// Every callback carries a sequence number unique over the whole run (the
// service's incarnation in the high bits). The service appends one record per
// callback that returned, {seq, reply}, to a file with write(2), so the
// records survive its kill -9; each client writes the numbers that its C
// callbacks saw when it is stopped. The test then matches the two.
//
// Service role "soak_service INCARNATION ACK_FILE SENDERS", channel:
//     stats -> stats <connects> <commands> <recoveryMs> <delivered> <refused> <lost> <clients>
//     who   -> who <pid> <ms> of the longest callback under way (0 0: none), then per
//                  client process it saw: <pid> <sessions open> <commands served>
//                  <callbacks answered> <callbacks refused>
//     pause -> paused, once no callback is under way and none will start
// Client role "soak_client THREADS", channel:
//     stats       -> stats <rssKb> <threads> <calls> <ok> <down> <bad> <maxCallMs> <stuckMs>
//                          <events> <messages> <corrupt> <reentered>
//     why         -> why <pid> <service published, as it sees it: 1 or 0>
//                        <ms since a call last found it connected, or -1>
//                        <calls that answered -1 since> <its longest call under way: ms>
//                        <that call's command, or "-">
//     stop <path> -> done <calls> <bad> <first bad call, or "-">
//                    (writes <path>.recv: the seqs seen, <path>.down: the
//                     [start, end] of every call that answered -1)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct AckRecord {
    int32_t seq;
    int32_t reply;      // == seq: the C callback ran; -1: refused; else lost on the way
    int32_t connected;  // 1 when the client was still connected after the reply
};

struct Interval {
    int64_t startNs;
    int64_t endNs;
};

// Incarnation i numbers its callbacks from (i << kSeqShift) + 1.
constexpr int kSeqShift = 24;

// The text that the service sends with a message, and the one that the C
// callback must see after the listener bridge.
std::string messageSent(int32_t evtType, int32_t seq);
std::string messageSeen(int32_t evtType, int32_t seq);

// CLOCK_MONOTONIC in nanoseconds: one clock for all processes of the test.
int64_t nowNs();

// Resident memory (kB) and thread count of this process, from /proc.
void processUsage(long* rssKb, long* threads);

std::vector<AckRecord> readAcks(const std::string& path);
std::vector<int32_t> readSeqs(const std::string& path);
std::vector<Interval> readIntervals(const std::string& path);

// Whole-file writes of the client's results.
bool writeBytes(const std::string& path, const void* data, size_t size);

}  // namespace soak
