#include "EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <string>
#include <vector>

#include "HubCore.h"
#include "Os.h"

namespace hostbinder {

namespace {

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kSignalKey = 1;
// A process greets as soon as it connects; a connection silent for this long
// is not one and gives its descriptor back.
constexpr std::chrono::seconds kGreetingTimeout{5};

using Clock = std::chrono::steady_clock;
// Descriptors kept for the hub itself (standard streams, epoll, signals, the
// listening socket, its lock, the reserve) out of its limit; the rest serve
// connections.
constexpr long kOwnDescriptors = 16;
// What one connection may have read in one turn of the loop before the
// others are served: a peer sending large frames does not hold the rest up.
constexpr size_t kReadPerTurn = size_t{256} * 1024;
// Large read buffers kept across the hub's connections for their next large
// frame (each at most a frame's size): the rest are given back.
constexpr size_t kReaderSpares = 4;

// Owns the sockets; HubCore decides, this loop moves bytes.
class EventLoop : public HubCore::Sink {
public:
    EventLoop(int epfd, int listenFd, long fileLimit, bool verbose, bool lanes)
        : mEpfd(epfd),
          mLanes(lanes),
          mListenFd(listenFd),
          // An unknown limit bounds nothing; the spare descriptor still refuses.
          mMaxPeers(fileLimit > 0 ? static_cast<size_t>(std::max(fileLimit - kOwnDescriptors, 1L))
                                  : SIZE_MAX),
          mReserve(os::reserveDescriptor()),
          mCore(*this, os::selfUid(), verbose) {}
    ~EventLoop() override { os::closeFd(mReserve); }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void send(ConnId id, std::vector<uint8_t>&& frame) override {
        sendWithDescriptor(id, std::move(frame), -1);
    }

    void sendWithDescriptor(ConnId id, std::vector<uint8_t>&& frame, int fd) override {
        auto it = mPeers.find(id);
        if (it == mPeers.end() || it->second.closing) {
            giveBack(fd);
            return;
        }
        Peer& peer = it->second;
        size_t sent = 0;
        // Straight through when nothing waits before it and the socket takes
        // it: no queue, no second pass.
        if (peer.out.empty()) {
            ssize_t n = os::writeSomeWithFd(peer.fd, frame.data(), frame.size(), fd);
            if (n > 0) {
                // The descriptor went with the first bytes.
                giveBack(fd);
                fd = -1;
            }
            if (n == static_cast<ssize_t>(frame.size())) return;
            // The peer is gone; its end of stream arrives as a read event.
            if (n < 0 && n != -EAGAIN) {
                giveBack(fd);
                return;
            }
            if (n > 0) sent = static_cast<size_t>(n);
        }
        queue(id, peer, std::move(frame), sent, fd);
    }

    // Header and body in one sendmsg, from where they lie. What the socket
    // does not take now waits in the peer's queue: in `keep`, the buffer
    // the body was read into, when it came with one, else copied.
    void sendParts(ConnId id, std::vector<uint8_t>&& head, const uint8_t* body, size_t bodySize,
                   int fd, FrameReader::Held&& keep) override {
        auto it = mPeers.find(id);
        if (it == mPeers.end() || it->second.closing) {
            giveBack(fd);
            return;
        }
        Peer& peer = it->second;
        size_t sent = 0;
        if (peer.out.empty()) {
            const os::Piece pieces[] = {{head.data(), head.size()}, {body, bodySize}};
            ssize_t n = os::writeSomePieces(peer.fd, pieces, 2, fd);
            if (n > 0) {
                giveBack(fd);
                fd = -1;
            }
            if (n == static_cast<ssize_t>(head.size() + bodySize)) return;
            if (n < 0 && n != -EAGAIN) {
                giveBack(fd);
                return;
            }
            if (n > 0) sent = static_cast<size_t>(n);
        }
        if (keep) {
            Out out;
            out.fd = fd;
            out.bytes = std::move(head);
            out.body = body;
            out.bodySize = bodySize;
            out.keep = std::move(keep);
            queue(id, peer, std::move(out), sent);
            return;
        }
        std::vector<uint8_t> rest;
        if (sent < head.size()) {
            rest = std::move(head);
            rest.insert(rest.end(), body, body + bodySize);
        } else {
            // The head went: what is queued is the body's unsent part alone.
            rest.assign(body + (sent - head.size()), body + bodySize);
            sent = 0;
        }
        queue(id, peer, std::move(rest), sent, fd);
    }

    bool makeChannel(int* a, int* b) override {
        if (!mLanes) return false;
        // The hub keeps no lane end: a pair costs two descriptors only until
        // both are handed over, but one is kept free for refusing peers.
        if (mPeers.size() + mLaneFds + 2 >= mMaxPeers) return false;
        if (os::socketPair(a, b) != 0) return false;
        mLaneFds += 2;
        return true;
    }

    void closeDescriptor(int fd) override { giveBack(fd); }

    size_t pending(ConnId id) const override {
        auto it = mPeers.find(id);
        return it == mPeers.end() ? 0 : it->second.queued;
    }

    void giveBack(int fd) {
        if (fd < 0) return;
        os::closeFd(fd);
        mLaneFds--;
    }

    void close(ConnId id) override {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) return;
        it->second.closing = true;
        mDirty.push_back(id);
    }

    // Takes every waiting connection. One that cannot be served (the bound
    // is reached, or descriptors ran out) is accepted and closed at once, so
    // its process hears no at once and the listening socket never stays
    // ready for nothing.
    void accept() {
        for (;;) {
            int fd = os::acceptConnection(mListenFd);
            if (fd == -EMFILE || fd == -ENFILE) {
                if (!refuseWithReserve()) return;
                continue;
            }
            if (fd < 0) return;
            if (mPeers.size() >= mMaxPeers) {
                if (firstRefusal()) {
                    std::fprintf(stderr, "hbinderd: %zu connections, the most it takes: %s\n",
                                 mPeers.size(), "refusing new ones");
                }
                os::closeFd(fd);
                continue;
            }
            pid_t pid = 0;
            uid_t uid = 0;
            if (os::peerCredentials(fd, &pid, &uid) != 0) {
                os::closeFd(fd);
                continue;
            }
            ConnId id = mNextId++;
            if (!mCore.onAccept(id, pid, uid)) {
                std::fprintf(stderr, "hbinderd: refused pid %d of uid %u\n", pid, uid);
                os::closeFd(fd);
                continue;
            }
            if (int err = os::pollAdd(mEpfd, fd, os::kPollIn, id); err != 0) {
                std::fprintf(stderr, "hbinderd: cannot watch pid %d's connection: %s\n", pid,
                             std::strerror(-err));
                mCore.onClosed(id);
                os::closeFd(fd);
                continue;
            }
            Peer peer;
            peer.fd = fd;
            mPeers[id] = std::move(peer);
            mGreetBy.push_back({Clock::now() + kGreetingTimeout, id});
        }
    }

    // Out of descriptors: the reserve makes room to accept one connection and
    // close it. Without a reserve, listening pauses until a peer leaves.
    bool refuseWithReserve() {
        if (firstRefusal()) {
            std::fprintf(stderr,
                         "hbinderd: out of descriptors with %zu connections: refusing new ones\n",
                         mPeers.size());
        }
        if (mReserve < 0) mReserve = os::reserveDescriptor();
        if (mReserve < 0) {
            if (!mListenPaused) os::pollModify(mEpfd, mListenFd, 0, kListenKey);
            mListenPaused = true;
            return false;
        }
        os::closeFd(mReserve);
        int fd = os::acceptConnection(mListenFd);
        os::closeFd(fd);
        mReserve = os::reserveDescriptor();
        return fd >= 0;
    }

    // True for the first refusal of a spell: one line for each spell, not
    // one for each refusal.
    bool firstRefusal() {
        bool first = !mRefusing;
        mRefusing = true;
        return first;
    }

    // Milliseconds until the next greeting falls due (-1: none waits).
    int nextTimeoutMs() {
        while (!mGreetBy.empty() && mPeers.count(mGreetBy.front().second) == 0) {
            mGreetBy.pop_front();
        }
        if (mGreetBy.empty()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            mGreetBy.front().first - Clock::now());
        return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }

    // Closes the connections whose greeting is overdue.
    void expireGreetings() {
        auto now = Clock::now();
        size_t closed = 0;
        while (!mGreetBy.empty() && mGreetBy.front().first <= now) {
            ConnId id = mGreetBy.front().second;
            mGreetBy.pop_front();
            if (mPeers.count(id) == 0 || mCore.greeted(id)) continue;
            mCore.onClosed(id);
            drop(id);
            closed++;
        }
        if (closed > 0) {
            std::fprintf(stderr, "hbinderd: %zu connections did not greet within %lld s: closed\n",
                         closed, static_cast<long long>(kGreetingTimeout.count()));
        }
    }

    void onEvent(const os::PollEvent& ev) {
        auto it = mPeers.find(ev.key);
        if (it == mPeers.end()) return;
        if (ev.writable) flush(ev.key);
        if (ev.readable || ev.hangup) readFrom(ev.key);
    }

    // Applies closes, overflows and pending output after each round.
    void settle() {
        while (!mDirty.empty()) {
            std::vector<ConnId> dirty;
            dirty.swap(mDirty);
            for (ConnId id : dirty) {
                auto it = mPeers.find(id);
                if (it == mPeers.end()) continue;
                if (it->second.overflowed && !it->second.closing) {
                    it->second.overflowed = false;
                    mCore.onOverflow(id);
                    continue;
                }
                if (it->second.closing) {
                    drop(id);
                    continue;
                }
                flush(id);
            }
        }
    }

    HubCore& core() { return mCore; }

private:
    struct Out {
        std::vector<uint8_t> bytes;
        int fd = -1;  // goes with the first bytes of the frame
        // The rest of the frame after `bytes`, in `keep` (a reader's buffer).
        const uint8_t* body = nullptr;
        size_t bodySize = 0;
        FrameReader::Held keep;
        size_t size() const { return bytes.size() + bodySize; }
    };
    struct Peer {
        int fd = -1;
        std::deque<Out> out;
        size_t sentOfFront = 0;
        size_t queued = 0;
        bool wantWrite = false;
        bool closing = false;
        bool overflowed = false;
    };

    // Reads straight into the connection's reader, again only while a read
    // fills all the room it had (a read that would only say EAGAIN is never
    // made), and at most kReadPerTurn a turn: what is left is reported
    // again (level triggered), after the other connections had their turn.
    void readFrom(ConnId id) {
        size_t taken = 0;
        for (;;) {
            auto it = mPeers.find(id);
            if (it == mPeers.end() || it->second.closing) return;
            size_t room = 0;
            uint8_t* at = mCore.readRoom(id, &room);
            if (at == nullptr) return;
            room = std::min(room, kReadPerTurn - taken);
            ssize_t n = os::readSome(it->second.fd, at, room);
            if (n == -EAGAIN) return;
            if (n <= 0) {
                mCore.onClosed(id);
                drop(id);
                return;
            }
            mCore.onRead(id, static_cast<size_t>(n));
            taken += static_cast<size_t>(n);
            if (static_cast<size_t>(n) < room || taken >= kReadPerTurn) return;
        }
    }

    // Queues what the socket did not take of a frame (`sent` bytes of it went).
    void queue(ConnId id, Peer& peer, std::vector<uint8_t>&& frame, size_t sent, int fd) {
        Out out;
        out.bytes = std::move(frame);
        out.fd = fd;
        queue(id, peer, std::move(out), sent);
    }
    void queue(ConnId id, Peer& peer, Out&& out, size_t sent) {
        peer.queued += out.size();
        peer.out.push_back(std::move(out));
        if (peer.out.size() == 1) peer.sentOfFront = sent;
        // This peer does not read: it goes, the others go on.
        if (peer.queued > kMaxQueuedBytes) peer.overflowed = true;
        mDirty.push_back(id);
    }

    void flush(ConnId id) {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) return;
        Peer& peer = it->second;
        while (!peer.out.empty()) {
            Out& front = peer.out.front();
            ssize_t n;
            if (front.body != nullptr) {
                const os::Piece whole[] = {{front.bytes.data(), front.bytes.size()},
                                           {front.body, front.bodySize}};
                // From where the last write stopped.
                size_t skip = peer.sentOfFront;
                os::Piece rest[2];
                size_t count = 0;
                for (const os::Piece& piece : whole) {
                    if (skip >= piece.len) {
                        skip -= piece.len;
                        continue;
                    }
                    rest[count++] = {static_cast<const uint8_t*>(piece.data) + skip,
                                     piece.len - skip};
                    skip = 0;
                }
                n = os::writeSomePieces(peer.fd, rest, count, front.fd);
            } else {
                n = os::writeSomeWithFd(peer.fd, front.bytes.data() + peer.sentOfFront,
                                        front.bytes.size() - peer.sentOfFront, front.fd);
            }
            if (n == -EAGAIN) break;
            if (n < 0) {
                // The peer is gone; its end of stream arrives as a read event.
                clearOut(peer);
                break;
            }
            giveBack(front.fd);
            front.fd = -1;
            peer.sentOfFront += static_cast<size_t>(n);
            if (peer.sentOfFront == front.size()) {
                peer.queued -= front.size();
                peer.out.pop_front();
                peer.sentOfFront = 0;
            }
        }
        bool want = !peer.out.empty();
        if (want != peer.wantWrite) {
            peer.wantWrite = want;
            os::pollModify(mEpfd, peer.fd, os::kPollIn | (want ? os::kPollOut : 0), id);
        }
    }

    void clearOut(Peer& peer) {
        for (Out& out : peer.out) giveBack(out.fd);
        peer.out.clear();
        peer.queued = 0;
    }

    void drop(ConnId id) {
        auto it = mPeers.find(id);
        if (it == mPeers.end()) return;
        // What is queued is sent if the socket takes it now; never waited for.
        flush(id);
        clearOut(it->second);
        os::pollRemove(mEpfd, it->second.fd);
        os::closeFd(it->second.fd);
        mPeers.erase(id);
        mRefusing = false;
        if (mListenPaused) {
            mListenPaused = false;
            os::pollModify(mEpfd, mListenFd, os::kPollIn, kListenKey);
        }
    }

    int mEpfd;
    bool mLanes;
    int mListenFd;
    size_t mMaxPeers;
    size_t mLaneFds = 0;  // lane ends made and not yet handed over
    int mReserve;  // a spare descriptor, given up to refuse a connection
    bool mRefusing = false;
    bool mListenPaused = false;
    HubCore mCore;
    // Looked up on every read and send, never walked: hashed.
    std::unordered_map<ConnId, Peer> mPeers;
    std::vector<ConnId> mDirty;
    // Connections in the order they came, each with its greeting's deadline.
    std::deque<std::pair<Clock::time_point, ConnId>> mGreetBy;
    ConnId mNextId = 16;
};

}  // namespace

int runEventLoop(const std::string& path, int listenFd, int signalFd, long fileLimit,
                 bool verbose, bool lanes, const hub::NamePolicy& names) {
    int epfd = os::pollCreate();
    if (epfd < 0) {
        std::fprintf(stderr, "hbinderd: epoll: %s\n", std::strerror(-epfd));
        return 1;
    }
    int err = os::pollAdd(epfd, listenFd, os::kPollIn, kListenKey);
    if (err == 0) err = os::pollAdd(epfd, signalFd, os::kPollIn, kSignalKey);
    if (err != 0) {
        std::fprintf(stderr, "hbinderd: epoll: %s\n", std::strerror(-err));
        os::closeFd(epfd);
        return 1;
    }
    std::fprintf(stderr, "hbinderd: serving %s\n", path.c_str());
    std::fflush(stderr);
    int exitCode = 0;
    FrameReader::setSpares(kReaderSpares);
    {
        EventLoop loop(epfd, listenFd, fileLimit, verbose, lanes);
        loop.core().setNamePolicy(names);
        std::vector<os::PollEvent> events;
        for (bool running = true; running;) {
            int n = os::pollWait(epfd, &events, loop.nextTimeoutMs());
            if (n < 0) {
                std::fprintf(stderr, "hbinderd: epoll_wait: %s\n", std::strerror(-n));
                exitCode = 1;
                break;
            }
            loop.expireGreetings();
            for (const auto& ev : events) {
                if (ev.key == kListenKey) {
                    loop.accept();
                } else if (ev.key == kSignalKey) {
                    int sig = os::readSignal(signalFd);
                    if (sig != 0) {
                        std::fprintf(stderr, "hbinderd: signal %d, stopping\n", sig);
                        running = false;
                    }
                } else {
                    loop.onEvent(ev);
                }
                loop.settle();
            }
        }
    }
    os::closeFd(epfd);
    return exitCode;
}

}  // namespace hostbinder
