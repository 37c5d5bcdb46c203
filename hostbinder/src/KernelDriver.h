// The process half on the kernel's binder driver (KernelDriver.cpp).
#pragma once

namespace android {

class DriverHost;
class ProcessDriver;

// The driver of a process whose HOSTBINDER_DEVICE names a binder device
// (e.g. /dev/binder), serving `host`; nullptr when it is unset or empty, and
// the hub serves.
ProcessDriver* kernelProcessDriver(DriverHost& host);

}  // namespace android
