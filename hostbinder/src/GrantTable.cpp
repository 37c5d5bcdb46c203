/*
 * Every method takes the one lock, and the lookups and updates that carry a generation answer or
 * act only when it fits, so late word of an ended hub cannot touch the tables of the next. Grants
 * and serving ends live apart: a new generation empties the two maps, while a serving end stays
 * listed until servingEnded closes its descriptor.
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
    mGrants.clear();
    mGrantedIn.clear();
    mGeneration = generation;
}

void GrantTable::grant(uint64_t peer, int32_t handle, const sp<BBinder>& node,
                       uint64_t generation, uint64_t current) {
    // Nothing is recorded for a null node, and an earlier entry under the same key stays as it
    // was.
    if (node == nullptr) return;
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != current) return;
    tablesOf(generation);
    mGrants[{peer, handle}] = node;
}

void GrantTable::revoke(uint64_t peer, int32_t handle) {
    wp<BBinder> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mLock);
    auto it = mGrants.find({peer, handle});
    if (it == mGrants.end()) return;
    gone = it->second;
    mGrants.erase(it);
}

void GrantTable::forgetPeer(uint64_t peer) {
    std::lock_guard<std::mutex> lock(mLock);
    // Keys sort by peer first and handle second, so one peer's grants lie side by side: for peer 7
    // the walk starts at the first {7, ...} and stops at the first key of peer 8.
    auto it = mGrants.lower_bound({peer, INT32_MIN});
    while (it != mGrants.end() && it->first.first == peer) it = mGrants.erase(it);
}

sp<BBinder> GrantTable::granted(uint64_t peer, int32_t handle, uint64_t generation) {
    wp<BBinder> found;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (generation != mGeneration) return nullptr;
        auto it = mGrants.find({peer, handle});
        if (it == mGrants.end()) return nullptr;
        found = it->second;
    }
    // The weak reference was copied under the lock, so the entry may be erased meanwhile;
    // promotion gives null when the object is already gone.
    return found.promote();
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
    // A proxy of an earlier hub may go late, and its number may by then name another handle on the
    // new hub, whose entry must stay.
    if (generation == mGeneration) mGrantedIn.erase(handle);
}

bool GrantTable::acceptServing(int fd, uint64_t peer, uint64_t generation, uint64_t current) {
    std::lock_guard<std::mutex> lock(mLock);
    if (generation != current) {
        os::closeFd(fd);
        return false;
    }
    // Asked for once and kept. A limit of 1024 gives 384 ends, which at two descriptors each use
    // 768 and leave 256; a limit that is not positive gives a budget of 0, which refuses every
    // end.
    if (mFileLimit == 0) mFileLimit = os::raiseFileLimit();
    // Each serving end may bring its thread's own hub connection: two
    // descriptors, and a quarter of the limit stays free.
    size_t budget = mFileLimit > 0 ? static_cast<size_t>(mFileLimit) * 3 / 8 : 0;
    const auto peers = std::count_if(mServing.begin(), mServing.end(),
                                     [&](const ServingEnd& end) { return end.peer == peer; });
    if (mServing.size() >= budget || static_cast<size_t>(peers) >= kMaxServingPerPeer) {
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
    // Shut down but not closed: the serving threads still use these numbers. The entries stay in
    // the list, and count against the budget, until each end is given back.
    for (const ServingEnd& end : mServing) os::shutdownFd(end.fd);
    mGrants.clear();
    mGrantedIn.clear();
    mGeneration = 0;
}

}  // namespace android
