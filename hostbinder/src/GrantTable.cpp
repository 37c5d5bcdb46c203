/*
 * Keeps grants, granted-in notes and serving ends under one mutex, and makes strong references
 * from the weak ones it stores. The first accepted grant or note of a new generation empties both
 * grant tables, and lookups for another generation find nothing. Every change to mGrants also
 * raises an atomic version, which lets a thread repeat its last lookup without the lock. Serving
 * ends stay listed from acceptServing to servingEnded, even across a reset.
 */
#include "GrantTable.h"

#include <algorithm>
#include <climits>

#include "Os.h"

namespace android {

namespace os = hostbinder::os;

void GrantTable::tablesOf(uint64_t generation) {
    // What the tables hold is of one hub: the first word of a new one starts them again.
    if (mGeneration == generation) return;
    // A remembered Found must miss from here on, since the entries behind it are about to go.
    // Serving ends are left alone: each goes only when it is given back.
    mVersion.fetch_add(1, std::memory_order_release);
    mGrants.clear();
    mGrantedIn.clear();
    mGeneration = generation;
}

void GrantTable::grant(uint64_t peer, int32_t handle, const sp<BBinder>& node,
                       uint64_t generation, uint64_t current) {
    if (node == nullptr) return;
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != current) return;
    tablesOf(generation);
    mGrants[{peer, handle}] = node;
    // Raised for an overwrite too: a thread that remembers this peer and handle would otherwise
    // keep promoting the earlier node.
    mVersion.fetch_add(1, std::memory_order_release);
}

void GrantTable::revoke(uint64_t peer, int32_t handle) {
    wp<BBinder> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mGrants.find({peer, handle});
    if (it == mGrants.end()) return;
    gone = it->second;
    mGrants.erase(it);
    mVersion.fetch_add(1, std::memory_order_release);
}

void GrantTable::forgetPeer(uint64_t peer) {
    std::lock_guard<std::mutex> lock(mLock);
    mVersion.fetch_add(1, std::memory_order_release);
    // Keys sort by peer first, so from the lowest possible handle on the peer's entries are one
    // contiguous run.
    auto it = mGrants.lower_bound({peer, INT32_MIN});
    while (it != mGrants.end() && it->first.first == peer) it = mGrants.erase(it);
}

sp<BBinder> GrantTable::granted(uint64_t peer, int32_t handle, uint64_t generation) {
    // Promoting runs no destructor: it may be done under the lock.
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != mGeneration) return nullptr;
    auto it = mGrants.find({peer, handle});
    if (it == mGrants.end()) return nullptr;
    return it->second.promote();
}

sp<BBinder> GrantTable::granted(uint64_t peer, int32_t handle, uint64_t generation,
                                Found* last) {
    wp<BBinder> previous;  // let go after the lock
    // The acquire load pairs with the release increments made under the lock. A hit may still give
    // null, when the object has gone since.
    if (last->version == mVersion.load(std::memory_order_acquire) && last->peer == peer &&
        last->handle == handle && last->generation == generation) {
        return last->node.promote();
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != mGeneration) return nullptr;
    auto it = mGrants.find({peer, handle});
    if (it == mGrants.end()) return nullptr;
    // Relaxed is enough: the version is raised only under mLock, held here, so the number matches
    // the entry just found.
    last->version = mVersion.load(std::memory_order_relaxed);
    last->peer = peer;
    last->handle = handle;
    last->generation = generation;
    previous = last->node;
    last->node = it->second;
    return it->second.promote();
}

void GrantTable::noteGranted(int32_t handle, uint64_t procId, uint64_t generation,
                             uint64_t current) {
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != current) return;
    tablesOf(generation);
    mGrantedIn[handle] = procId;
}

uint64_t GrantTable::grantedIn(int32_t handle, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != mGeneration) return 0;
    auto it = mGrantedIn.find(handle);
    return it == mGrantedIn.end() ? 0 : it->second;
}

void GrantTable::handleGone(int32_t handle, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mLock);
    // A late word about an earlier hub's handle must not erase the same number noted on this one.
    if (generation == mGeneration) mGrantedIn.erase(handle);
}

bool GrantTable::acceptServing(int fd, uint64_t peer, uint64_t generation, uint64_t current) {
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != current) {
        os::closeFd(fd);
        return false;
    }
    // With a limit of 1024 the budget is 1024 * 3 / 8 = 384 ends, at two descriptors each 768,
    // which leaves 256. A limit of 0 or below gives a budget of 0, and the end is refused.
    if (mFileLimit == 0) mFileLimit = os::raiseFileLimit();
    // Each serving end may bring its thread's own hub connection: two
    // descriptors, and a quarter of the limit stays free.
    size_t budget = mFileLimit > 0 ? static_cast<size_t>(mFileLimit) * 3 / 8 : 0;
    const auto peers = std::count_if(mServing.begin(), mServing.end(),
                                     [&](const ServingEnd& end) { return end.peer == peer; });
    // A serving end's thread takes address space (its stack, an arena of
    // the allocator's): lanes fill at most half of a limited one, so a
    // client's own thread still finds room.
    size_t used = 0, limit = 0;
    const bool roomy = !os::addressSpace(&used, &limit) || used < limit / 2;
    if (mServing.size() >= budget || static_cast<size_t>(peers) >= kMaxServingPerPeer || !roomy) {
        os::closeFd(fd);
        return false;
    }
    mServing.push_back({fd, peer});
    return true;
}

void GrantTable::servingEnded(int* fd) {
    std::lock_guard<std::mutex> lock(mLock);
    auto it = std::find_if(mServing.begin(), mServing.end(),
                           [&](const ServingEnd& end) { return end.fd == *fd; });
    if (it != mServing.end()) mServing.erase(it);
    os::closeFd(*fd);
    *fd = -1;
}

size_t GrantTable::servingCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mServing.size();
}

void GrantTable::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    // Only shut down, neither closed nor unlisted: each descriptor stays its thread's until
    // servingEnded, and counts against the budget meanwhile.
    for (const ServingEnd& end : mServing) os::shutdownFd(end.fd);
    mVersion.fetch_add(1, std::memory_order_release);
    mGrants.clear();
    mGrantedIn.clear();
    mGeneration = 0;
}

}  // namespace android
