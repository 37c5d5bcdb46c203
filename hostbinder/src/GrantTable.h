// What the hub granted this process, as the process half keeps it: which
// handle of a peer names which local object (so a lane's call finds its
// target), which of this process's handles are granted in their owner's
// process (so a call may take a lane), and the serving ends of lanes this
// process holds. Everything in it is of one hub generation; a table of an
// earlier one is cleared by the first word of the next. One lock, taken
// alone.
#pragma once

#include <binder/Binder.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace android {

class GrantTable {
public:
    // Peer `peer`'s handle `handle` names `node`, on the hub of `generation`
    // (`current` is the one in use: a grant of another is dropped). A weak
    // reference: a grant keeps nothing alive, and names no object that took
    // the place of one that went.
    void grant(uint64_t peer, int32_t handle, const sp<BBinder>& node, uint64_t generation,
               uint64_t current);
    void revoke(uint64_t peer, int32_t handle);
    void forgetPeer(uint64_t peer);
    // The object `handle` of `peer` names, when it was granted on the hub of
    // `generation` and is still alive.
    sp<BBinder> granted(uint64_t peer, int32_t handle, uint64_t generation);

    // This process's `handle` is granted in process `procId`.
    void noteGranted(int32_t handle, uint64_t procId, uint64_t generation, uint64_t current);
    // The process `handle` is granted in, or 0.
    uint64_t grantedIn(int32_t handle, uint64_t generation);
    // The proxy of `handle` went: handles are not reused within a hub.
    void handleGone(int32_t handle, uint64_t generation);

    // One peer process gets at most this many serving ends (each a thread
    // here); its threads past them call through the hub.
    static constexpr size_t kMaxServingPerPeer = 64;
    // Takes a serving end the hub gave this process for a thread of `peer`:
    // false when `generation` is not `current`, the process is over its
    // budget of descriptors or `peer` holds kMaxServingPerPeer already (then
    // the end is closed here).
    bool acceptServing(int fd, uint64_t peer, uint64_t generation, uint64_t current);
    // The serving end `*fd` is given back: closed under the lock, so that
    // reset() never shuts down a number reused meanwhile. Sets *fd to -1.
    void servingEnded(int* fd);
    size_t servingCount();

    // The hub is gone: serving ends are shut down (their threads see the end
    // and close them) and every grant is forgotten.
    void reset();

private:
    // Makes the tables those of `generation` (lock held).
    void tablesOf(uint64_t generation);

    std::mutex mLock;
    std::map<std::pair<uint64_t, int32_t>, wp<BBinder>> mGrants;
    std::unordered_map<int32_t, uint64_t> mGrantedIn;
    uint64_t mGeneration = 0;  // the hub the two tables above are of
    struct ServingEnd {
        int fd;
        uint64_t peer;
    };
    std::vector<ServingEnd> mServing;
    long mFileLimit = 0;
};

}  // namespace android
