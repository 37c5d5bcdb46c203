/*
 * Counts the references that keep nodes alive and rewrites a parcel's objects from the sender's
 * terms to the receiver's. A parcel goes through checkObjects(), then resolveObjects(), which
 * takes a temporary reference per object, then rewriteFor(), which takes another under the message
 * id. dropTemps() gives back the first kind and releaseTemps() the second. A node goes with its
 * last reference, so each one taken has to be given back exactly once.
 */
#include "NodeTable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace hostbinder::hub {

void NodeTable::unref(Node& node) {
    if (--node.refs > 0) return;
    // A node without an owner outlived its process, so nobody is told. Otherwise its index entry
    // goes too, and a later send of the same id makes a new node.
    if (Proc* owner = node.owner) {
        owner->nodes.erase(node.id);
        if (!owner->dead) mReleased(*owner, node.id, node.sendsSeen);
    }
    mNodes.erase(&node);
}

int32_t NodeTable::handleFor(Proc& proc, Node& node) {
    auto it = proc.handleOf.find(&node);
    if (it != proc.handleOf.end()) return it->second;
    int32_t handle = proc.nextHandle++;
    Proc::Handle record;
    record.node = &node;
    proc.handles[handle] = record;
    proc.handleOf[&node] = handle;
    // One reference per handle, however often it is handed out; receipts counts the deliveries.
    ref(node);
    return handle;
}

bool NodeTable::releaseHandle(Proc& proc, int32_t h, uint32_t count) {
    auto it = proc.handles.find(h);
    if (it == proc.handles.end()) return false;
    Proc::Handle& handle = it->second;
    // Releasing 1 of 2 receipts keeps the handle, so a release that crosses a new delivery does
    // not take it away. The minimum stops the count from wrapping below zero: 5 against 3 leaves
    // 0.
    handle.receipts -= std::min(count, handle.receipts);
    if (handle.receipts > 0) return true;
    Node* node = handle.node;
    proc.handleOf.erase(node);
    proc.handles.erase(it);
    unref(*node);
    return true;
}

int32_t NodeTable::checkObjects(const Proc& from, const ParcelView& view) const {
    for (size_t i = 0; i < view.objectCount; ++i) {
        FlatObject obj = objectAt(view, i);
        switch (obj.kind) {
            case OBJECT_NULL:
            case OBJECT_LOCAL:
                break;
            case OBJECT_HANDLE:
                // The range is checked before the cast, which would turn 4294967297 into handle 1.
                if (obj.value > INT32_MAX || !from.handles.count(static_cast<int32_t>(obj.value))) {
                    return kStatusBadValue;
                }
                break;
            default:
                return kStatusBadValue;
        }
    }
    return kStatusOk;
}

std::vector<Node*> NodeTable::resolveObjects(Proc& from, const ParcelView& view) {
    std::vector<Node*> nodes(view.objectCount, nullptr);
    for (size_t i = 0; i < view.objectCount; ++i) {
        FlatObject obj = objectAt(view, i);
        Node* node = nullptr;
        if (obj.kind == OBJECT_LOCAL) {
            auto it = from.nodes.find(obj.value);
            if (it == from.nodes.end()) {
                auto made = std::make_unique<Node>(Node{&from, obj.value});
                node = made.get();
                mNodes.emplace(node, std::move(made));
                from.nodes[obj.value] = node;
            } else {
                node = it->second;
            }
            node->sendsSeen++;
        } else if (obj.kind == OBJECT_HANDLE) {
            // at() throws on an unknown handle, so the parcel has to pass checkObjects() first.
            node = from.handles.at(static_cast<int32_t>(obj.value)).node;
        }
        if (node) ref(*node);
        nodes[i] = node;
    }
    return nodes;
}

void NodeTable::rewriteFor(Proc& to, const ParcelView& view, const std::vector<Node*>& nodes,
                           uint64_t msgId, uint8_t* out) {
    for (size_t i = 0; i < view.objectCount; ++i) {
        Node* node = nodes[i];
        if (node == nullptr) continue;
        FlatObject obj{OBJECT_LOCAL, 0, node->id};
        // The owner gets its own id back; any other process gets a handle.
        if (node->owner != &to) {
            int32_t handle = handleFor(to, *node);
            to.handles.at(handle).receipts++;
            obj = FlatObject{OBJECT_HANDLE, 0, static_cast<uint32_t>(handle)};
        }
        std::memcpy(out + view.offsetAt(i), &obj, sizeof obj);
        // Keeps the node until the receiver acknowledges the message, even if the sender lets go
        // meanwhile.
        holdFor(to, msgId, *node);
    }
}

void NodeTable::holdFor(Proc& to, uint64_t msgId, Node& node) {
    ref(node);
    to.pendingAcks[msgId].push_back(&node);
}

void NodeTable::dropTemps(const std::vector<Node*>& nodes) {
    for (Node* node : nodes) {
        if (node) unref(*node);
    }
}

void NodeTable::releaseTemps(Proc& proc, uint64_t msgId) {
    auto it = proc.pendingAcks.find(msgId);
    if (it == proc.pendingAcks.end()) return;
    std::vector<Node*> nodes = std::move(it->second);
    proc.pendingAcks.erase(it);
    dropTemps(nodes);
}

void NodeTable::dropHeldBy(Proc& proc) {
    // The maps are emptied before their references go, as unref() may call out through mReleased.
    std::vector<Node*> held;
    for (auto& [handle, h] : proc.handles) held.push_back(h.node);
    proc.handles.clear();
    proc.handleOf.clear();
    dropTemps(held);
    std::vector<std::vector<Node*>> acks;
    for (auto& [id, nodes] : proc.pendingAcks) acks.push_back(std::move(nodes));
    proc.pendingAcks.clear();
    for (auto& nodes : acks) dropTemps(nodes);
}

}  // namespace hostbinder::hub
