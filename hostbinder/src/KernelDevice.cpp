/*
 * Opens and maps a binder device, then talks to it through ioctls on that one descriptor. open()
 * has to succeed first, since the calls below it use the descriptor it stores. The mapping it
 * records is also what driver addresses are checked against, so pointers from receiveAreaAt() are
 * good only until close().
 */
#include "KernelDevice.h"

#include <cerrno>

#include "Os.h"

namespace hostbinder::kernel {

int KernelDevice::open(const std::string& path, size_t receiveArea, bool nonBlocking) {
    // Reopening drops the earlier descriptor and mapping first, even when the new open then fails.
    close();
    int fd = os::openDevice(path, nonBlocking);
    if (fd < 0) return fd;
    binder_version version{};
    int err = os::deviceIoctl(fd, BINDER_VERSION, &version);
    if (err == 0 && version.protocol_version != BINDER_CURRENT_PROTOCOL_VERSION) err = -EPROTO;
    void* base = nullptr;
    if (err == 0) base = os::mapDevice(fd, receiveArea, &err);
    // No member is set yet, so a failed check or mapping leaves only the descriptor to give back,
    // and the device stays closed.
    if (err != 0) {
        os::closeFd(fd);
        return err;
    }
    mFd = fd;
    mBase = base;
    mSize = receiveArea;
    mPath = path;
    return 0;
}

void KernelDevice::close() {
    if (mFd < 0) return;
    os::unmapDevice(mBase, mSize);
    os::closeFd(mFd);
    mFd = -1;
    mBase = nullptr;
    mSize = 0;
}

[[gnu::hot]] int KernelDevice::writeRead(const void* write, size_t writeSize, void* read,
                                         size_t readCapacity, size_t* readSize) {
    if (readSize != nullptr) *readSize = 0;
    binder_write_read bwr{};
    bwr.write_buffer = reinterpret_cast<uintptr_t>(write);
    bwr.write_size = writeSize;
    bwr.read_buffer = reinterpret_cast<uintptr_t>(read);
    // Without `read` the size is zero whatever the capacity, so the driver has nothing to wait
    // for.
    bwr.read_size = read != nullptr ? readCapacity : 0;
    for (;;) {
        // An interrupted call that wrote everything and already read something ends as success:
        // going round again could block with returns in hand.
        int err = os::deviceIoctl(mFd, BINDER_WRITE_READ, &bwr);
        if (err == -EINTR) {
            // The driver counts what it consumed and filled: the same call
            // goes on from there.
            if (bwr.write_consumed == bwr.write_size && bwr.read_consumed > 0) break;
            continue;
        }
        if (err < 0) return err;
        break;
    }
    if (readSize != nullptr) *readSize = static_cast<size_t>(bwr.read_consumed);
    return 0;
}

int KernelDevice::setMaxThreads(uint32_t count) {
    return os::deviceIoctl(mFd, BINDER_SET_MAX_THREADS, &count);
}

int KernelDevice::becomeContextManager() {
    int32_t unused = 0;
    return os::deviceIoctl(mFd, BINDER_SET_CONTEXT_MGR, &unused);
}

int KernelDevice::threadExit() {
    int32_t unused = 0;
    return os::deviceIoctl(mFd, BINDER_THREAD_EXIT, &unused);
}

[[gnu::hot]] bool KernelDevice::inReceiveArea(binder_uintptr_t ptr, size_t size) const {
    auto base = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(mBase));
    // Subtracting instead of adding ptr + size keeps a huge size from wrapping round. With mSize
    // 4096 and ptr 4090 bytes in, 6 bytes remain, so size 6 passes and 8 does not.
    return mBase != nullptr && ptr >= base && ptr - base <= mSize && mSize - (ptr - base) >= size;
}

[[gnu::hot]] const uint8_t* KernelDevice::receiveAreaAt(binder_uintptr_t ptr, size_t size) const {
    if (!inReceiveArea(ptr, size)) return nullptr;
    auto base = static_cast<binder_uintptr_t>(reinterpret_cast<uintptr_t>(mBase));
    return static_cast<const uint8_t*>(mBase) + (ptr - base);
}

}  // namespace hostbinder::kernel
