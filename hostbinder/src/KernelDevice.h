// A process's descriptor of the kernel's binder device: opened, its protocol
// version checked, its receive area mapped. Every call goes through the OS
// seam (Os.h). Any thread of the process may use one device at once: the
// driver keeps a binder thread per calling thread.
#pragma once

#include <linux/android/binder.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostbinder::kernel {

// Room for the largest parcel (1 MiB) with others in flight; the driver uses
// no more than 4 MiB of a mapping, and half of it for one-way calls.
constexpr size_t kReceiveArea = size_t{4} << 20;

class KernelDevice {
public:
    KernelDevice() = default;
    ~KernelDevice() { close(); }
    KernelDevice(const KernelDevice&) = delete;
    KernelDevice& operator=(const KernelDevice&) = delete;

    // 0, or -errno; -EPROTO when the driver speaks another protocol version.
    // A non-blocking device's reads give -EAGAIN when there is nothing.
    int open(const std::string& path, size_t receiveArea = kReceiveArea, bool nonBlocking = false);
    void close();
    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    const std::string& path() const { return mPath; }

    // One BINDER_WRITE_READ: writes all of `write` and, when `read` is given,
    // reads into it (blocking until the driver has something). A signal
    // that interrupts it is retried with what is left. *readSize becomes
    // the bytes read. 0 or -errno.
    int writeRead(const void* write, size_t writeSize, void* read, size_t readCapacity,
                  size_t* readSize);
    int setMaxThreads(uint32_t count);
    int becomeContextManager();
    // The calling thread is done with the driver: its binder thread goes.
    int threadExit();

    // Whether the driver's buffer [ptr, ptr + size) lies in our receive area.
    bool inReceiveArea(binder_uintptr_t ptr, size_t size) const;
    // The bytes at driver address `ptr` of the receive area, reached from the
    // mapping itself; null unless [ptr, ptr + size) lies inside it.
    const uint8_t* receiveAreaAt(binder_uintptr_t ptr, size_t size) const;

private:
    int mFd = -1;
    void* mBase = nullptr;
    size_t mSize = 0;
    std::string mPath;
};

}  // namespace hostbinder::kernel
