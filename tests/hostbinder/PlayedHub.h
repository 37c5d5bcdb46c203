// A test fixture that plays the hub for this process over socket pairs: the
// library's connections are handed its ends through os::setHubConnector, and
// the test writes what the hub would send and reads what the process wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <binder/Binder.h>
#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Greeting.h"
#include "Internal.h"
#include "Os.h"
#include "PlayedHubEnds.h"
#include "Protocol.h"

namespace hostbinder::played {

constexpr uint64_t kProcId = 7;

// A local object that records the calls it serves (under a lock: lane
// threads serve too).
class Recorder : public android::BBinder {
public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data, android::Parcel* reply,
                                 uint32_t) override {
        std::lock_guard<std::mutex> lock(mLock);
        mArgs.push_back(data.readInt32());
        mCallingPid = android::IPCThreadState::self()->getCallingPid();
        mThreads.push_back(std::this_thread::get_id());
        if (reply) reply->writeInt32(mArgs.back() + 1);
        (void)code;
        return android::NO_ERROR;
    }
    size_t calls() {
        std::lock_guard<std::mutex> lock(mLock);
        return mArgs.size();
    }
    int32_t lastArg() {
        std::lock_guard<std::mutex> lock(mLock);
        return mArgs.empty() ? 0 : mArgs.back();
    }
    pid_t callingPid() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCallingPid;
    }
    std::thread::id lastThread() {
        std::lock_guard<std::mutex> lock(mLock);
        return mThreads.empty() ? std::thread::id() : mThreads.back();
    }

private:
    std::mutex mLock;
    std::vector<int32_t> mArgs;
    std::vector<std::thread::id> mThreads;
    pid_t mCallingPid = 0;
};

class PlayedHub : public ::testing::Test {
protected:
    // Connects the library to the test as its hub, and makes `object` known
    // to it by sending it (one-way, to handle 0).
    void connectLibrary(const android::sp<android::IBinder>& object) {
        using namespace android;
        // A connection of an earlier test in this process is over.
        processImpl().driverLost(processImpl().generation());
        int proc[2], thread[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, proc), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, thread), 0);
        {
            std::lock_guard<std::mutex> lock(sEndsLock);
            sLibraryEnds = {proc[0], thread[0]};
        }
        mHubProc = proc[1];
        mHubThread = thread[1];
        os::setHubConnector(takeLibraryEnd);
        hubSends(mHubProc, welcomeFrame(kProcId));
        hubSends(mHubThread, threadReadyFrame(1));

        Parcel data;
        data.writeStrongBinder(object);
        ASSERT_EQ(IPCThreadState::self()->transact(0, 1, data, nullptr, IBinder::FLAG_ONEWAY),
                  NO_ERROR);
        ASSERT_EQ(processWrote().type, MSG_HELLO_PROCESS);
        FrameView hello;
        ASSERT_EQ(readFrame(mHubThread, &mThreadIn, &hello, 5000), 1);
        ASSERT_EQ(hello.type(), MSG_HELLO_THREAD);
        ASSERT_EQ(processWrote().type, MSG_TRANSACTION);
    }

    void TearDown() override {
        os::setHubConnector(nullptr);
        os::closeFd(mHubProc);
        os::closeFd(mHubThread);
    }

    static void hubSends(int fd, const std::vector<uint8_t>& frame) {
        ASSERT_EQ(os::writeAll(fd, frame.data(), frame.size()), 0);
    }
    // Sends `frame` with `passFd` going along with its first bytes.
    static void hubSendsWith(int fd, const std::vector<uint8_t>& frame, int passFd) {
        ssize_t n = sendSomeWith(fd, frame.data(), frame.size(),
                                 passFd >= 0 ? std::vector<int>{passFd} : std::vector<int>{});
        ASSERT_GT(n, 0);
        ASSERT_EQ(os::writeAll(fd, frame.data() + n, frame.size() - static_cast<size_t>(n)), 0);
    }

    struct Written {
        uint32_t type = 0;
        std::vector<uint8_t> body;
        template <typename T>
        T fixed() const {
            T t{};
            if (body.size() >= sizeof t) std::memcpy(&t, body.data(), sizeof t);
            return t;
        }
    };
    // The next frame the process wrote on its process connection.
    Written processWrote() {
        FrameView frame;
        Written w;
        if (readFrame(mHubProc, &mProcIn, &frame, 5000) != 1) return w;
        w.type = frame.type();
        w.body.assign(frame.body(), frame.body() + frame.bodySize());
        return w;
    }

    int mHubProc = -1;
    int mHubThread = -1;
    FrameReader mProcIn;
    FrameReader mThreadIn;
};

}  // namespace hostbinder::played
