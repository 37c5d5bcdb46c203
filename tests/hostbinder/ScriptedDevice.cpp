/*
 * Stands in for the kernel's binder driver inside the process, so a test can script what the
 * library reads and inspect what it wrote. The library's open, map and ioctl calls arrive through
 * the hooks that install() sets, so install() must run before the library opens its device. A
 * write-read ioctl first parses the written commands into mLog and reacts to them, then hands out
 * returns queued for the calling thread or for the loopers. mLock guards the state they share, and
 * mChanged wakes both sleeping readers and waitFor(). inChild() runs a test body against the
 * device in a forked process.
 */
#include "ScriptedDevice.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KernelProtocol.h"
#include "Os.h"

namespace hostbinder::scripted {

namespace {

// install() puts this path in the environment and open() refuses others; nothing has to exist
// there on disk.
constexpr const char* kPath = "/dev/scripted-binder";

// Values are packed without padding: a 4-byte code followed by an 8-byte cookie gives 12 bytes.
// Copying bytewise copes with the unaligned positions this makes.
template <typename T>
void append(std::vector<uint8_t>* out, const T& value) {
    const size_t at = out->size();
    out->resize(at + sizeof value);
    std::memcpy(out->data() + at, &value, sizeof value);
}

// When fewer bytes are left than T needs, p and out stay as they were and the result is false.
template <typename T>
bool take(const uint8_t*& p, const uint8_t* end, T* out) {
    if (static_cast<size_t>(end - p) < sizeof *out) return false;
    std::memcpy(out, p, sizeof *out);
    p += sizeof *out;
    return true;
}

}  // namespace

// The id that keys the thread queues and the looper set and marks logged commands, so a test
// passes this value to toThread() or replyTo().
pid_t selfTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The object is not deleted, so threads still inside an ioctl while the process exits do not meet
// a destroyed mutex.
Device& Device::instance() {
    static Device* sDevice = new Device();
    return *sDevice;
}

void Device::install() {
    // Static, so the address handed to os::setDeviceHooks stays valid after this returns.
    static const os::DeviceHooks hooks{&Device::open, &Device::ioctl, &Device::map, &Device::unmap};
    os::setDeviceHooks(&hooks);
    ::setenv("HOSTBINDER_DEVICE", kPath, 1);
}

int Device::open(const std::string& path, bool nonBlocking) {
    Device& d = instance();
    if (path != kPath) return -ENOENT;
    std::lock_guard<std::recursive_mutex> lock(d.mLock);
    // A real descriptor, readable while the loopers have returns queued, so
    // a caller may poll it as it polls the device.
    d.mFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Decides what writeRead() does when nothing is queued: return -EAGAIN at once, or wait.
    d.mNonBlocking = nonBlocking;
    return d.mFd;
}

// Anonymous memory plays the receive area. It is writable because place() copies payloads straight
// into it, and the library sees the same addresses, so pointers inside a return need no
// translation.
void* Device::map(int, size_t size, int* err) {
    Device& d = instance();
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        *err = -errno;
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(d.mLock);
    d.mArea = static_cast<uint8_t*>(base);
    d.mAreaSize = size;
    *err = 0;
    return base;
}

void Device::unmap(void* base, size_t size) {
    if (base != nullptr) ::munmap(base, size);
}

int Device::ioctl(int fd, unsigned long request, void* arg) {
    Device& d = instance();
    size_t number = 0;
    {
        // This lock must be gone before writeRead() runs: a wait there releases one level of the
        // recursive mutex, so a level still held here would keep other threads from queueing the
        // return being waited for.
        std::lock_guard<std::recursive_mutex> lock(d.mLock);
        number = ++d.mIoctls;
        if (fd != d.mFd || fd < 0) return -EBADF;
    }
    switch (request) {
        case BINDER_VERSION:
            static_cast<binder_version*>(arg)->protocol_version = BINDER_CURRENT_PROTOCOL_VERSION;
            return 0;
        case BINDER_SET_MAX_THREADS: {
            std::lock_guard<std::recursive_mutex> lock(d.mLock);
            std::memcpy(&d.mMaxThreads, arg, sizeof d.mMaxThreads);
            return 0;
        }
        case BINDER_SET_CONTEXT_MGR:
        case BINDER_THREAD_EXIT:
            return 0;
        case BINDER_WRITE_READ:
            return d.writeRead(static_cast<binder_write_read*>(arg), number);
        default:
            return -EINVAL;
    }
}

// Runs with mLock held. The buffer is a packed run of 4-byte codes, each followed by the payload
// its code implies, so one wrongly sized payload would misread everything after it.
void Device::readCommands(const uint8_t* p, size_t size, pid_t tid, size_t ioctl) {
    const uint8_t* end = p + size;
    while (p < end) {
        Command c;
        c.tid = tid;
        c.ioctl = ioctl;
        if (!take(p, end, &c.code)) break;
        bool ok = true;
        switch (c.code) {
            case BC_TRANSACTION:
            case BC_REPLY: {
                binder_transaction_data tr{};
                ok = take(p, end, &tr);
                if (!ok) break;
                c.handle = tr.target.handle;
                c.txCode = tr.code;
                c.txFlags = tr.flags;
                // Payload and objects are copied now, because these pointers refer to the writer's
                // memory, which it may reuse once the ioctl returns.
                const auto* data = reinterpret_cast<const uint8_t*>(
                    static_cast<uintptr_t>(tr.data.ptr.buffer));
                if (tr.data_size > 0) c.data.assign(data, data + tr.data_size);
                const auto* offsets = reinterpret_cast<const binder_size_t*>(
                    static_cast<uintptr_t>(tr.data.ptr.offsets));
                // offsets_size counts bytes: 16 with 8-byte offsets means two objects, each found
                // at its own byte offset into the data.
                for (size_t i = 0; i < tr.offsets_size / sizeof(binder_size_t); ++i) {
                    flat_binder_object obj{};
                    std::memcpy(&obj, data + offsets[i], sizeof obj);
                    c.objects.push_back(obj);
                }
                break;
            }
            case BC_FREE_BUFFER:
            case BC_DEAD_BINDER_DONE: {
                binder_uintptr_t v = 0;
                ok = take(p, end, &v);
                (c.code == BC_FREE_BUFFER ? c.ptr : c.cookie) = v;
                break;
            }
            case BC_INCREFS:
            case BC_ACQUIRE:
            case BC_RELEASE:
            case BC_DECREFS:
                ok = take(p, end, &c.handle);
                break;
            case BC_INCREFS_DONE:
            case BC_ACQUIRE_DONE: {
                binder_ptr_cookie pc{};
                ok = take(p, end, &pc);
                c.ptr = pc.ptr;
                c.cookie = pc.cookie;
                break;
            }
            case BC_REQUEST_DEATH_NOTIFICATION:
            case BC_CLEAR_DEATH_NOTIFICATION: {
                binder_handle_cookie hc{};
                ok = take(p, end, &hc);
                c.handle = hc.handle;
                c.cookie = hc.cookie;
                break;
            }
            case BC_ENTER_LOOPER:
            case BC_REGISTER_LOOPER:
            case BC_EXIT_LOOPER:
                break;
            default:
                ADD_FAILURE() << "the library wrote a command the driver does not know: 0x"
                              << std::hex << c.code;
                // The payload length of an unknown code is unknown too, so the next command cannot
                // be found and parsing stops.
                return;
        }
        if (!ok) {
            ADD_FAILURE() << "a command cut short";
            return;
        }
        // Logged before it is handled, so answerCall and onCommand already find the command in
        // log(). Both run under mLock; it is recursive, so they may call back into the device from
        // this thread.
        mLog.push_back(c);
        handle(c);
        if (onCommand) onCommand(c);
    }
}

void Device::handle(const Command& c) {
    switch (c.code) {
        case BC_TRANSACTION: {
            // The completion goes in ahead of the reply, the order in which the driver reports
            // them. A one-way call gets nothing more.
            queueLocked(mThreadQueues[c.tid], br(BR_TRANSACTION_COMPLETE));
            if (c.txFlags & TF_ONE_WAY) break;
            // Without an answerCall the call gets a default Reply. An answerCall that returns
            // nullopt leaves the caller waiting until the test calls replyTo() with its thread id.
            std::optional<Reply> reply = answerCall ? answerCall(c) : std::optional<Reply>(Reply{});
            if (reply) {
                // Unlocked helpers would take the lock again: placed here.
                if (reply->failure != 0) {
                    queueLocked(mThreadQueues[c.tid], br(reply->failure));
                } else {
                    std::vector<uint8_t> out;
                    append(&out, static_cast<uint32_t>(BR_REPLY));
                    binder_transaction_data tr{};
                    place(*reply, &tr);
                    append(&out, tr);
                    queueLocked(mThreadQueues[c.tid], out);
                }
            }
            break;
        }
        case BC_REPLY:
            queueLocked(mThreadQueues[c.tid], br(BR_TRANSACTION_COMPLETE));
            break;
        case BC_FREE_BUFFER:
            // Freeing twice fails here as well, since the first free removed the entry. The bytes
            // in the area are not reused.
            if (mHeld.erase(c.ptr) == 0) ADD_FAILURE() << "a buffer freed that was not handed out";
            break;
        case BC_ENTER_LOOPER:
        // From here on the thread may also take returns from mLooperQueue, and its blocking reads
        // have no 10 s limit.
        case BC_REGISTER_LOOPER:
            mLoopers.insert(c.tid);
            break;
        case BC_EXIT_LOOPER:
            mLoopers.erase(c.tid);
            break;
        default:
            break;
    }
}

// Lays a payload out in the receive area as data, padding, then offsets, and points tr at it.
// Needs mLock held, as it moves mAreaNext and adds to mHeld.
binder_uintptr_t Device::place(const Reply& r, binder_transaction_data* tr) {
    std::vector<uint8_t> data = r.data;
    // A status replaces the data outright: the payload becomes the four status bytes, flagged so
    // the reader takes them as a status.
    if (r.status) {
        data.resize(sizeof(int32_t));
        std::memcpy(data.data(), &*r.status, sizeof(int32_t));
        tr->flags |= TF_STATUS_CODE;
    }
    std::vector<binder_size_t> offsets;
    for (const auto& [at, obj] : r.objects) {
        // Objects may lie past the given data, which then grows with zeros: a 24-byte object at
        // offset 4 of empty data makes 28 bytes.
        if (data.size() < at + sizeof obj) data.resize(at + sizeof obj);
        std::memcpy(data.data() + at, &obj, sizeof obj);
        offsets.push_back(at);
    }
    const size_t offsetsBytes = offsets.size() * sizeof(binder_size_t);
    // Rounding up to 8 keeps the offsets aligned. Those 28 bytes take 32, one 8-byte offset and
    // the spare 8 bring the total to 48. The spare also gives an empty payload an address of its
    // own, which mHeld needs as a key.
    const size_t dataRoom = (data.size() + 7) & ~size_t{7};
    const size_t total = dataRoom + offsetsBytes + 8;
    if (mArea == nullptr || mAreaNext + total > mAreaSize) {
        ADD_FAILURE() << "the scripted receive area is full";
        return 0;
    }
    uint8_t* at = mArea + mAreaNext;
    mAreaNext += total;
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    if (offsetsBytes > 0) std::memcpy(at + dataRoom, offsets.data(), offsetsBytes);
    auto ptr = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(at));
    tr->data_size = data.size();
    tr->offsets_size = offsetsBytes;
    tr->data.ptr.buffer = ptr;
    tr->data.ptr.offsets = ptr + dataRoom;
    // Held until the library writes BC_FREE_BUFFER with this address; buffersHeld() counts what is
    // still out.
    mHeld[ptr] = total;
    return ptr;
}

// The caller holds mLock. Waiters share one condition variable, so all are woken and each checks
// its own queue again.
void Device::queueLocked(std::deque<uint8_t>& q, const std::vector<uint8_t>& returns) {
    q.insert(q.end(), returns.begin(), returns.end());
    signalLocked();
    mChanged.notify_all();
}

void Device::signalLocked() {
    // Reading an eventfd resets its counter, and the descriptor does not block, so the loop ends
    // once the counter is zero.
    uint64_t v = 0;
    // Readable exactly while the loopers have returns queued.
    while (::read(mFd, &v, sizeof v) == sizeof v) {
    }
    if (!mLooperQueue.empty()) {
        v = 1;
        (void)!::write(mFd, &v, sizeof v);
    }
}

// Writes are handled before reads, so a call and its scripted reply can pass through a single
// ioctl.
int Device::writeRead(binder_write_read* bwr, size_t ioctl) {
    const pid_t tid = selfTid();
    std::unique_lock<std::recursive_mutex> lock(mLock);
    if (bwr->write_size > bwr->write_consumed) {
        readCommands(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bwr->write_buffer)) +
                         bwr->write_consumed,
                     bwr->write_size - bwr->write_consumed, tid, ioctl);
        bwr->write_consumed = bwr->write_size;
        mChanged.notify_all();
    }
    if (bwr->read_size == 0) return 0;
    auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(bwr->read_buffer));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::deque<uint8_t>& mine = mThreadQueues[tid];
        // A thread's own returns come first; the shared queue serves registered loopers whose own
        // queue is empty.
        std::deque<uint8_t>* from = !mine.empty() ? &mine
                                    : (mLoopers.count(tid) != 0 && !mLooperQueue.empty()) ? &mLooperQueue
                                                                                          : nullptr;
        if (from != nullptr) {
            // Whole returns, as many as fit.
            size_t filled = bwr->read_consumed;
            while (!from->empty()) {
                uint32_t code = 0;
                uint8_t head[sizeof code];
                for (size_t i = 0; i < sizeof code; ++i) head[i] = (*from)[i];
                std::memcpy(&code, head, sizeof code);
                size_t payload = 0;
                kernel::returnPayloadSize(code, &payload);
                const size_t len = sizeof code + payload;
                // A return is not split. With room for 100 bytes, a 4-byte completion and a
                // 68-byte reply fit, and another 68-byte reply stays queued for the next read.
                if (filled + len > bwr->read_size) break;
                for (size_t i = 0; i < len; ++i) out[filled + i] = (*from)[i];
                from->erase(from->begin(), from->begin() + static_cast<std::ptrdiff_t>(len));
                filled += len;
            }
            bwr->read_consumed = filled;
            // Taking returns may have emptied the looper queue, so the descriptor's readiness is
            // worked out again.
            signalLocked();
            return 0;
        }
        if (mNonBlocking) {
            mEmptyReads++;
            return -EAGAIN;
        }
        if (mLoopers.count(tid) != 0) {
            // Pool threads wait as long as the process lives.
            mChanged.wait_for(lock, std::chrono::seconds(1));
        } else if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            ADD_FAILURE() << "a thread waited 10 s for a return nobody queued";
            return -EIO;
        }
    }
}

void Device::toThread(pid_t tid, const std::vector<uint8_t>& returns) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    queueLocked(mThreadQueues[tid], returns);
}

void Device::toLoopers(const std::vector<uint8_t>& returns) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    queueLocked(mLooperQueue, returns);
}

// Answers a call that answerCall left open; tid is the calling thread's, as found in the logged
// command.
void Device::replyTo(pid_t tid, const Reply& reply) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    std::vector<uint8_t> out;
    append(&out, static_cast<uint32_t>(BR_REPLY));
    binder_transaction_data tr{};
    place(reply, &tr);
    append(&out, tr);
    queueLocked(mThreadQueues[tid], out);
}

std::vector<uint8_t> Device::br(uint32_t code) {
    std::vector<uint8_t> out;
    append(&out, code);
    return out;
}

std::vector<uint8_t> Device::brNode(uint32_t code, binder_uintptr_t ptr, binder_uintptr_t cookie) {
    std::vector<uint8_t> out;
    append(&out, code);
    append(&out, binder_ptr_cookie{ptr, cookie});
    return out;
}

std::vector<uint8_t> Device::brCookie(uint32_t code, binder_uintptr_t cookie) {
    std::vector<uint8_t> out;
    append(&out, code);
    append(&out, cookie);
    return out;
}

// Only builds the bytes; the test queues them with toThread() or toLoopers(). The payload is
// placed at once, so its buffer counts as held even before the return is queued.
std::vector<uint8_t> Device::brTransaction(binder_uintptr_t ptr, uint32_t code, uint32_t flags,
                                           const Reply& payload, pid_t senderPid) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    std::vector<uint8_t> out;
    append(&out, static_cast<uint32_t>(BR_TRANSACTION));
    binder_transaction_data tr{};
    tr.target.ptr = ptr;
    tr.cookie = ptr;
    tr.code = code;
    tr.flags = flags;
    tr.sender_pid = senderPid;
    tr.sender_euid = ::getuid();
    place(payload, &tr);
    append(&out, tr);
    return out;
}

std::vector<Command> Device::log() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mLog;
}

size_t Device::count(uint32_t code) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    size_t n = 0;
    for (const auto& c : mLog) n += c.code == code;
    return n;
}

size_t Device::count(uint32_t code, uint32_t handle) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    size_t n = 0;
    for (const auto& c : mLog) n += c.code == code && c.handle == handle;
    return n;
}

// The condition is checked first, then after each wakeup, with mLock held. Do not call this from
// answerCall or onCommand: the wait would release one level of the lock and shut other threads
// out. False means the bound passed with the condition still unmet.
bool Device::waitFor(const std::function<bool(const std::vector<Command>&)>& done,
                     std::chrono::milliseconds bound) {
    std::unique_lock<std::recursive_mutex> lock(mLock);
    return mChanged.wait_for(lock, bound, [&] { return done(mLog); });
}

size_t Device::buffersHeld() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mHeld.size();
}

uint32_t Device::maxThreads() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mMaxThreads;
}

size_t Device::loopers() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mLoopers.size();
}

size_t Device::emptyReads() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mEmptyReads;
}

size_t Device::ioctls() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mIoctls;
}

// The device state and threads that body creates stay in the child. The assertions here end this
// function, not the test that called it.
void inChild(const std::function<void()>& body, std::chrono::seconds bound) {
    // Output still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Device::instance().install();
        body();
        // _exit does not flush, so the child's failure lines would be lost without this. It also
        // skips exit handlers and the rest of the parent's test run.
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        // Polled, because waitpid has no timeout of its own; a child past its bound is killed and
        // reaped.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the test's child did not end within " << bound.count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the test's child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test's child failed a check (its lines above)";
}

}  // namespace hostbinder::scripted
