// A lane peer's shared areas as a test plays them: good ones, and each way a
// hostile peer may get one wrong, with the frame that names it, written with
// its descriptors; and what of a process's areas /proc shows.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Frames.h"
#include "Protocol.h"

namespace nimbrel_test {

// The name the library gives its areas, as /proc shows them.
constexpr const char* kLaneAreaName = "memfd:hostbinder-lane";

// A memfd of `size` bytes with `seals` added (0: none).
inline int memfdArea(size_t size, int seals, const char* name = "hostbinder-lane") {
    int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
constexpr int kGoodSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Writes `frame` on `fd` with `fds` going along (none: a plain write).
inline bool sendWithFds(int fd, const std::vector<uint8_t>& frame, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())), 0);
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(frame.size())) return false;
    return true;
}

// An area call or reply frame naming `offset` and `size` of the area.
inline std::vector<uint8_t> areaCall(int32_t handle, uint32_t code, uint32_t offset, uint32_t size,
                                     bool fresh) {
    hostbinder::LaneTxnArea f{};
    f.txn = hostbinder::LaneTxn{handle, code, 0, size};
    f.area = hostbinder::LaneArea{offset, size, fresh ? hostbinder::LANE_AREA_NEW : 0u, 0};
    return hostbinder::LaneTxnAreaFrame::encode(f);
}
inline std::vector<uint8_t> areaReply(int32_t status, uint32_t offset, uint32_t size, bool fresh) {
    hostbinder::LaneReplyArea f{};
    f.reply = hostbinder::LaneReply{status, size};
    f.area = hostbinder::LaneArea{offset, size, fresh ? hostbinder::LANE_AREA_NEW : 0u, 0};
    return hostbinder::LaneReplyAreaFrame::encode(f);
}

// Each way a peer's area frame may be wrong: what it sends (descriptors
// made fresh for each use, closed by the sender once sent).
struct BadArea {
    const char* name;
    // The descriptors that go with the frame.
    std::vector<int> (*fds)(size_t payload);
    // The frame's offset and flag; the size is the payload's.
    uint32_t offset;
    bool fresh;
    bool plainFrame = false;  // a plain LANE_TXN / LANE_REPLY with the descriptors
};

inline std::vector<int> goodArea(size_t payload) { return {memfdArea(payload, kGoodSeals)}; }

inline const std::vector<BadArea>& badAreas() {
    static const std::vector<BadArea> cases = {
        {"no descriptor with a new area", [](size_t) { return std::vector<int>{}; }, 0, true},
        {"two descriptors", [](size_t n) { return std::vector<int>{memfdArea(n, kGoodSeals), memfdArea(n, kGoodSeals)}; }, 0, true},
        {"a pipe, no memfd", [](size_t) {
             int p[2] = {-1, -1};
             if (::pipe2(p, O_CLOEXEC) != 0) return std::vector<int>{};
             ::close(p[1]);
             return std::vector<int>{p[0]};
         }, 0, true},
        {"a plain file, no memfd", [](size_t n) {
             char path[] = "/tmp/lane-area-XXXXXX";
             int fd = ::mkstemp(path);
             if (fd < 0) return std::vector<int>{};
             ::unlink(path);
             if (::ftruncate(fd, static_cast<off_t>(n)) != 0) {}
             return std::vector<int>{fd};
         }, 0, true},
        {"an unsealed memfd", [](size_t n) { return std::vector<int>{memfdArea(n, 0)}; }, 0, true},
        {"a memfd sealed against shrinking only", [](size_t n) { return std::vector<int>{memfdArea(n, F_SEAL_SHRINK)}; }, 0, true},
        {"a memfd smaller than the frame names", [](size_t n) { return std::vector<int>{memfdArea(n / 2, kGoodSeals)}; }, 0, true},
        {"an offset past the area's end", [](size_t n) { return std::vector<int>{memfdArea(n, kGoodSeals)}; }, 4096, true},
        {"an offset that wraps", [](size_t n) { return std::vector<int>{memfdArea(n, kGoodSeals)}; }, 0xfffff000u, true},
        {"a descriptor on a frame that names the area held", goodArea, 0, false},
        {"no area held, none sent", [](size_t) { return std::vector<int>{}; }, 0, false},
        {"a descriptor on a plain frame", goodArea, 0, false, true},
    };
    return cases;
}

inline void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

// What of a process's lane areas /proc shows: its descriptors on them and
// its mappings of them (its own and its peers').
struct AreasSeen {
    int fds = 0;
    int maps = 0;
};
inline AreasSeen laneAreasOf(pid_t pid) {
    AreasSeen a;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(kLaneAreaName) != std::string::npos) a.maps++;
    }
    if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
        while (dirent* e = ::readdir(dir)) {
            char target[256] = {};
            const std::string path = proc + "/fd/" + e->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
                std::strstr(target, kLaneAreaName) != nullptr) {
                a.fds++;
            }
        }
        ::closedir(dir);
    }
    return a;
}

}  // namespace nimbrel_test
