/*
 * Answers the calls made on handle 0 from a table of published names and nodes. Routing passes in
 * the nodes it has resolved from the request, then wraps the reply's bytes in a frame and
 * translates a returned object for the caller. A table entry holds one reference on its node,
 * taken when it is added and given back when it is replaced or forgotten. For a one-way call the
 * answer is discarded, but an addition still takes effect.
 */
#include "ServiceManager.h"

namespace hostbinder::hub {

ServiceManager::Answer ServiceManager::answer(uint32_t code, const ParcelView& request,
                                              const std::vector<Node*>& objects, pid_t callerPid,
                                              const std::vector<ProcRecord>& procs) {
    Answer a;
    PlainWriter& out = a.reply;
    PlainReader in(request);
    std::u16string descriptor, name;
    // Reading the token also moves the reader on to the arguments, so it must come before them.
    bool tokenOk = code == SM_PING || code == SM_INTERFACE ||
                   (in.readInterfaceToken(&descriptor) && descriptor == kServiceManagerDescriptor);
    if (!tokenOk) {
        a.status = kStatusPermissionDenied;
    } else if (code == SM_PING) {
    } else if (code == SM_INTERFACE) {
        out.writeString16(kServiceManagerDescriptor);
    } else if (code == SM_GET_SERVICE || code == SM_CHECK_SERVICE) {
        if (!in.readString16(&name)) {
            a.status = kStatusBadValue;
        } else if (auto it = mServices.find(name); it == mServices.end()) {
            // A null binder is plain bytes, outside the object table.
            out.writeInt32(static_cast<int32_t>(OBJECT_NULL));
            out.writeInt32(0);
            out.writeInt32(0);
            out.writeInt32(0);
        } else {
            // An empty slot listed in the object table: Routing has it rewritten for the caller
            // from `a.object`, which carries no reference of its own.
            out.writeObject(FlatObject{OBJECT_NULL, 0, 0});
            a.object = it->second;
        }
    } else if (code == SM_ADD_SERVICE) {
        FlatObject obj;
        size_t index = 0;
        // The order matters: `index` is meaningful only once the object has been read.
        if (!in.readString16(&name) || name.empty() || !in.readObject(&obj, &index) ||
            objects[index] == nullptr) {
            a.status = kStatusBadValue;
        } else {
            Node* node = objects[index];
            // Taken before the old entry's is dropped: republishing a node held twice goes 2, 3, 2
            // and never dips.
            mNodes.ref(*node);
            auto it = mServices.find(name);
            if (it != mServices.end()) {
                Node* old = it->second;
                it->second = node;
                mNodes.unref(*old);
            } else {
                mServices[name] = node;
            }
            mTrace("service %s added by pid %d", toUtf8(name).c_str(), callerPid);
            out.writeInt32(kStatusOk);
        }
    } else if (code == SM_LIST_SERVICES) {
        out.writeInt32(static_cast<int32_t>(mServices.size()));
        for (auto& [n, node] : mServices) out.writeString16(n);
    } else if (code == HUB_PROCS_TRANSACTION) {
        writeProcRecords(procs, &out);
    } else {
        a.status = kStatusUnknownTransaction;
    }
    return a;
}

// A node may be published under several names, so the scan continues after a match.
void ServiceManager::forget(Node& node) {
    for (auto it = mServices.begin(); it != mServices.end();) {
        if (it->second == &node) {
            mTrace("service %s removed: its process died", toUtf8(it->first).c_str());
            it = mServices.erase(it);
            // Never the last: the caller holds one.
            mNodes.unref(node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
        } else {
            ++it;
        }
    }
}

// The result points into a buffer that the next successful lookup overwrites.
const std::string* ServiceManager::nameOf(const Node* node) {
    for (const auto& [name, published] : mServices) {
        if (published == node) {
            mNameOf = toUtf8(name);
            return &mNameOf;
        }
    }
    return nullptr;
}

}  // namespace hostbinder::hub
