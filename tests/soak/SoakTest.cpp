// The soak: C clients in their own processes send every kind of command from
// several threads while the service calls them back as fast as it can, with
// callbacks that call into the library again; meanwhile the service is killed
// with kill -9 and restarted, and now and then the hub with it.
//
// NIMBREL_SOAK_SECONDS sets the length (10 s by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <unordered_map>

#include "MultiProcess.h"
#include "SoakPeers.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using nimbrel_test::Peer;
using nimbrel_test::waitUntil;

using nimbrel_test::kSanitized;

constexpr int kClients = 2;
constexpr int kThreadsPerClient = 3;
constexpr int kSenders = 2;
// No call may take longer: three look-ups with their sleeps for each thread
// queued on the library lock, many times over.
constexpr long kCallBoundMs = 20000;
// After a restart, commands reach the new service within this (the issue's
// two seconds; sanitizers slow every process down several times).
constexpr long kRecoveryBoundMs = kSanitized ? 8000 : 2000;

std::vector<long> parseLine(const std::string& line, const std::string& head) {
    std::vector<long> out;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word != head) return out;
    long value;
    while (in >> value) out.push_back(value);
    return out;
}

struct ClientStats {
    long rssKb, threads, calls, ok, down, bad, maxCallMs, stuckMs, events, messages, corrupt,
        reentered;
};

std::optional<ClientStats> clientStats(Peer& client) {
    if (!client.channel().send("stats")) return std::nullopt;
    auto line = client.channel().recv(30000ms);
    if (!line) return std::nullopt;
    auto v = parseLine(*line, "stats");
    if (v.size() != 12) return std::nullopt;
    return ClientStats{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]};
}

struct ServiceStats {
    long connects, commands, recoveryMs, delivered, refused, lost, clients;
};

std::optional<ServiceStats> serviceStats(Peer& service) {
    if (!service.channel().send("stats")) return std::nullopt;
    auto line = service.channel().recv(30000ms);
    if (!line) return std::nullopt;
    auto v = parseLine(*line, "stats");
    if (v.size() != 7) return std::nullopt;
    return ServiceStats{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// What the service saw of each client process, by pid: sessions open,
// commands served, callbacks answered and refused.
struct SeenByService {
    long sessions = 0, commands = 0, delivered = 0, refused = 0;
};

// Why the clients are not all back, one clause per client: what the
// service saw of it, and what it sees of itself ("why" in SoakPeers.h).
std::string whoIsMissing(Peer& service, std::vector<Peer>& clients) {
    std::map<long, SeenByService> seen;
    std::optional<std::string> who;
    if (service.channel().send("who")) who = service.channel().recv(30000ms);
    if (!who) return "the service does not answer";
    auto v = parseLine(*who, "who");
    if (v.size() < 2) return "the service's answer is not understood: " + *who;
    for (size_t k = 2; k + 5 <= v.size(); k += 5) {
        seen[v[k]] = SeenByService{v[k + 1], v[k + 2], v[k + 3], v[k + 4]};
    }
    std::ostringstream out;
    if (v[0] != 0) {
        // A callback waits for its client: the senders reach no one else meanwhile.
        out << "\n  the service's longest callback under way is to pid " << v[0] << ", for "
            << v[1] << " ms";
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const SeenByService s = seen[clients[i].pid()];
        const bool back = s.sessions > 0 && s.commands > 0;
        out << "\n  client " << i << " (pid " << clients[i].pid() << ") "
            << (back ? "is back" : "did not come back") << ": " << s.sessions
            << " sessions at the service, " << s.commands << " commands served, " << s.delivered
            << " callbacks answered, " << s.refused << " refused; ";
        std::optional<std::string> why;
        if (clients[i].channel().send("why")) why = clients[i].channel().recv(30000ms);
        std::istringstream in(why.value_or(""));
        std::string head, command;
        long pid = 0, published = 0, sinceConnectedMs = 0, downSince = 0, longestMs = 0;
        if (!(in >> head >> pid >> published >> sinceConnectedMs >> downSince >> longestMs >>
              command) ||
            head != "why") {
            out << "it does not answer";
            continue;
        }
        out << "it sees the service " << (published ? "published" : "not published") << ", ";
        if (sinceConnectedMs < 0) {
            out << "no call of it ever found it connected";
        } else {
            out << "a call last found it connected " << sinceConnectedMs << " ms ago";
        }
        out << ", " << downSince << " calls answered -1 since";
        if (command != "-") {
            out << ", its longest call under way is " << command << " for " << longestMs << " ms";
        }
    }
    return out.str();
}

int soakSeconds() {
    const char* text = std::getenv("NIMBREL_SOAK_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 10;
}

TEST(Soak, CommandsAndCallbacksSurviveServiceAndHubKills) {
    const int seconds = soakSeconds();
    // A kill every 2.5 s, at most 100 in all (incarnations number the callbacks).
    const auto phase = std::max<std::chrono::milliseconds>(2500ms, std::chrono::seconds(seconds) / 100);
    const int cycles = std::max(2, static_cast<int>(seconds * 1000 / phase.count()));

    nimbrel_test::Hub hub;
    ASSERT_TRUE(hub.start());
    nimbrel_test::TempDir dir;
    auto ackPath = [&](int incarnation) { return dir.path() + "/ack." + std::to_string(incarnation); };

    int incarnation = 1;
    Peer service = Peer::spawn("soak_service", {"1", ackPath(1), std::to_string(kSenders)});
    ASSERT_TRUE(service.waitReady());
    std::vector<Peer> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Peer::spawn("soak_client", {std::to_string(kThreadsPerClient)}));
        ASSERT_TRUE(clients.back().waitReady());
    }

    std::vector<Interval> outages;  // kill of a service to the publishing of the next
    std::vector<long> recoveries;
    // From a new service's start to every client back, over the restarts.
    long slowestComeBackMs = 0;
    int slowestComeBackCycle = 0;
    std::vector<std::vector<ClientStats>> samples(kClients);
    long commands = 0;
    int serviceKills = 0, hubRestarts = 0;
    bool healthy = true;
    const int64_t startNs = nowNs();

    auto sample = [&] {
        for (int i = 0; i < kClients; ++i) {
            auto stats = clientStats(clients[i]);
            if (!stats) {
                ADD_FAILURE() << "client " << i << " does not answer";
                healthy = false;
                return;
            }
            samples[i].push_back(*stats);
            if (stats->stuckMs > kCallBoundMs) {
                ADD_FAILURE() << "client " << i << " has a call running for " << stats->stuckMs
                              << " ms";
                healthy = false;
            }
        }
    };

    for (int cycle = 0; cycle < cycles && healthy; ++cycle) {
        const auto phaseEnd = std::chrono::steady_clock::now() + phase;
        // Commands reach the new service, and its callbacks reach the clients.
        std::optional<ServiceStats> now;
        const int64_t waitStartNs = nowNs();
        const bool back = waitUntil(
            [&] {
                now = serviceStats(service);
                return now && now->commands > 0 && now->delivered > 0 &&
                       now->clients >= kClients;
            },
            std::chrono::milliseconds(kRecoveryBoundMs + 10000));
        if (back && cycle > 0) {
            const long ms = static_cast<long>((nowNs() - waitStartNs) / 1000000);
            if (ms > slowestComeBackMs) {
                slowestComeBackMs = ms;
                slowestComeBackCycle = cycle;
            }
        }
        EXPECT_TRUE(back) << "cycle " << cycle << ": the clients did not come back"
            << (now ? " (" + std::to_string(now->commands) + " commands, " +
                          std::to_string(now->delivered) + " callbacks answered, " +
                          std::to_string(now->clients) + " sessions)"
                    : std::string())
            << ":" << whoIsMissing(service, clients);
        if (now && now->recoveryMs >= 0) {
            recoveries.push_back(now->recoveryMs);
            if (cycle > 0) {
                EXPECT_LE(now->recoveryMs, kRecoveryBoundMs) << "cycle " << cycle;
            }
        }
        waitUntil(
            [&] {
                sample();
                return !healthy || std::chrono::steady_clock::now() >= phaseEnd;
            },
            phase + 60s);
        auto last = serviceStats(service);
        ASSERT_TRUE(last) << "the service does not answer";
        commands += last->commands;
        if (cycle + 1 == cycles) break;  // the last service stays for the end

        const bool withHub = cycle % 3 == 1;
        Interval outage{nowNs(), 0};
        service.kill(9);
        ASSERT_TRUE(service.wait().has_value());
        ++serviceKills;
        if (withHub) {
            hub.kill9();
            ++hubRestarts;
        }
        // While it is down, commands answer -1 (and do not hang).
        std::vector<long> downBefore;
        for (auto& samplesOf : samples) downBefore.push_back(samplesOf.back().down);
        EXPECT_TRUE(waitUntil(
            [&] {
                sample();
                for (int i = 0; i < kClients; ++i) {
                    if (samples[i].back().down <= downBefore[i]) return !healthy;
                }
                return true;
            },
            30s))
            << "cycle " << cycle << ": no command answered -1 while the service was down";
        if (withHub) {
            ASSERT_TRUE(hub.start());
        }
        ++incarnation;
        service = Peer::spawn("soak_service", {std::to_string(incarnation), ackPath(incarnation),
                                               std::to_string(kSenders)});
        ASSERT_TRUE(service.waitReady());
        outage.endNs = nowNs();
        outages.push_back(outage);
    }
    const double runSeconds = static_cast<double>(nowNs() - startNs) / 1e9;

    // Stop the callbacks, then the clients; each writes what its callbacks saw.
    ASSERT_TRUE(service.channel().send("pause"));
    ASSERT_TRUE(service.channel().expect("paused", 30000ms));
    std::vector<int32_t> received;
    std::vector<Interval> downCalls;
    for (int i = 0; i < kClients; ++i) {
        const std::string path = dir.path() + "/client." + std::to_string(i);
        ASSERT_TRUE(clients[i].channel().send("stop " + path));
        auto done = clients[i].channel().recv(60000ms);
        ASSERT_TRUE(done.has_value()) << "client " << i << " did not stop";
        auto words = parseLine(done->substr(0, done->rfind(' ')), "done");
        ASSERT_EQ(words.size(), 2u) << *done;
        EXPECT_EQ(words[1], 0) << "client " << i << ": results outside 0, 1 and -1: " << *done;
        EXPECT_TRUE(clients[i].exitedWith(0));
        auto seqs = readSeqs(path + ".recv");
        received.insert(received.end(), seqs.begin(), seqs.end());
        auto down = readIntervals(path + ".down");
        downCalls.insert(downCalls.end(), down.begin(), down.end());
    }
    service.kill(9);
    service.wait();

    // Every callback that the service saw answered reached a C callback once;
    // none that was refused or lost reached one.
    std::unordered_map<int32_t, int> seenCount;
    for (int32_t seq : received) ++seenCount[seq];
    long duplicates = 0, missing = 0, unexpected = 0, acked = 0, refused = 0, lost = 0;
    std::unordered_map<int32_t, int32_t> acks;
    long refusedConnected = 0;
    for (int i = 1; i <= incarnation; ++i) {
        for (const AckRecord& r : readAcks(ackPath(i))) {
            acks[r.seq] = r.reply;
            // A client refuses only once it has left (a re-initialised shared client).
            refusedConnected += r.reply != r.seq && r.connected;
        }
    }
    for (auto& [seq, count] : seenCount) duplicates += count > 1;
    for (auto& [seq, reply] : acks) {
        const int count = seenCount.count(seq) ? seenCount[seq] : 0;
        if (reply == seq) {
            ++acked;
            missing += count == 0;
        } else {
            ++(reply == -1 ? refused : lost);
            unexpected += count != 0;
        }
    }
    // Seen but never answered: a callback that ran while its service was killed.
    long inFlight = 0;
    for (auto& [seq, count] : seenCount) inFlight += acks.count(seq) == 0;
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(refusedConnected, 0) << "callbacks refused or lost by a connected client";
    EXPECT_LE(inFlight, static_cast<long>(serviceKills + 1) * kSenders);

    // A -1 only while the service was away.
    long misplacedDown = 0;
    for (const Interval& call : downCalls) {
        bool inOutage = false;
        for (const Interval& o : outages) inOutage |= call.startNs <= o.endNs && call.endNs >= o.startNs;
        misplacedDown += !inOutage;
    }
    EXPECT_EQ(misplacedDown, 0) << "of " << downCalls.size() << " calls that answered -1";

    // Memory and threads: compare the last quarter of the run with the second.
    long calls = 0, events = 0, messages = 0, corrupt = 0, reentered = 0, maxCallMs = 0;
    std::ostringstream usage;
    for (int i = 0; i < kClients; ++i) {
        const auto& s = samples[i];
        ASSERT_GE(s.size(), 8u);
        const ClientStats& end = s.back();
        calls += end.calls;
        events += end.events;
        messages += end.messages;
        corrupt += end.corrupt;
        reentered += end.reentered;
        maxCallMs = std::max(maxCallMs, end.maxCallMs);
        auto maxOf = [&](size_t from, size_t to, long ClientStats::*field) {
            long m = 0;
            for (size_t k = from; k < to; ++k) m = std::max(m, s[k].*field);
            return m;
        };
        const size_t q = s.size() / 4;
        const long rssEarly = maxOf(q, 2 * q, &ClientStats::rssKb);
        const long rssLate = maxOf(3 * q, s.size(), &ClientStats::rssKb);
        const long threadsMax = maxOf(0, s.size(), &ClientStats::threads);
        usage << " client" << i << ": rss " << s.front().rssKb << "->" << end.rssKb
              << " kB (2nd quarter max " << rssEarly << ", last quarter max " << rssLate
              << "), threads " << s.front().threads << "->" << end.threads << " (max "
              << threadsMax << ");";
        // Pool threads (at most 15) besides the callers and the channel thread.
        EXPECT_LE(threadsMax, kThreadsPerClient + 1 + 15 + 4) << "client " << i;
        if (!kSanitized) {
            EXPECT_LE(rssLate, rssEarly + rssEarly / 4 + 4096) << "client " << i << " grows";
        }
    }
    EXPECT_EQ(corrupt, 0);
    EXPECT_LE(maxCallMs, kCallBoundMs);

    long maxRecovery = 0;
    for (size_t k = 1; k < recoveries.size(); ++k) maxRecovery = std::max(maxRecovery, recoveries[k]);
    std::printf(
        "soak: %.1f s, %d clients x %d caller threads, %ld calls (%.0f/s), %ld service commands; "
        "%ld events + %ld messages seen (%.0f/s), %ld callbacks acknowledged, %ld refused, "
        "%ld lost in transport, %ld in flight at a kill, %ld re-entered the library; "
        "%d service kills, %d hub restarts, %zu calls answered -1 while down, "
        "slowest call %ld ms, slowest recovery %ld ms, slowest come-back %ld ms (cycle %d);%s\n",
        runSeconds, kClients, kThreadsPerClient, calls, calls / runSeconds, commands, events,
        messages, (events + messages) / runSeconds, acked, refused, lost, inFlight, reentered,
        serviceKills, hubRestarts, downCalls.size(), maxCallMs, maxRecovery, slowestComeBackMs,
        slowestComeBackCycle, usage.str().c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace soak
