// The hub's nodes and handles: every node is owned here with its reference
// count, and the objects of a parcel are translated here from the sender's
// names to the receiver's (its own nodes as ids, the others as its handles).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "HubState.h"

namespace hostbinder::hub {

class NodeTable {
public:
    // Called when a node's last reference goes while its owner lives: the
    // owner is to be told (it subtracts `sends` and lets go at zero).
    using Released = std::function<void(Proc& owner, uint64_t nodeId, uint32_t sends)>;
    explicit NodeTable(Released released) : mReleased(std::move(released)) {}

    void ref(Node& node) { node.refs++; }
    // May free the node.
    void unref(Node& node);

    // The handle of `proc` for `node`, made (holding the node) on first use.
    int32_t handleFor(Proc& proc, Node& node);
    // Takes `count` receipts off a handle; at none, the handle goes.
    bool releaseHandle(Proc& proc, int32_t handle, uint32_t count);

    // Checks the objects of a parcel from `from` without side effects: a
    // status, kStatusBadValue for a kind or handle it does not have.
    int32_t checkObjects(const Proc& from, const ParcelView& view) const;
    // Resolves the (checked) objects of `from` to nodes, creating nodes for
    // its local objects, and takes a temporary reference on each.
    std::vector<Node*> resolveObjects(Proc& from, const ParcelView& view);
    // Rewrites the data for `to` into `out`: its own nodes as local ids,
    // others as its handles (one receipt each). The nodes stay held until
    // `to` acknowledges `msgId`.
    void rewriteFor(Proc& to, const ParcelView& view, const std::vector<Node*>& nodes,
                    uint64_t msgId, uint8_t* out);
    // Holds `node` for the message `msgId` to `to`.
    void holdFor(Proc& to, uint64_t msgId, Node& node);
    void dropTemps(const std::vector<Node*>& nodes);
    // `proc` acknowledged (or finished) `msgId`: what it held goes.
    void releaseTemps(Proc& proc, uint64_t msgId);
    // A process is gone: what it held goes (its own nodes are the caller's).
    void dropHeldBy(Proc& proc);

private:
    Released mReleased;
    std::unordered_map<const Node*, std::unique_ptr<Node>> mNodes;
};

}  // namespace hostbinder::hub
