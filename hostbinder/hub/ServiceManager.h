// The service manager answered on handle 0: the published names, each
// holding its object. Codes as the proxy in IServiceManager.cpp sends them.
// One logic for both drivers: on the hub an object is a hub node, on the
// kernel's driver a handle the context manager holds. `Table` counts the
// holds: ref(Object&) and unref(Object&).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HubState.h"
#include "NodeTable.h"
#include "Trace.h"

namespace hostbinder::hub {

template <typename Object, typename Table>
class BasicServiceManager {
public:
    BasicServiceManager(Table& table, const Trace& trace) : mTable(table), mTrace(trace) {}

    struct Answer {
        int32_t status = kStatusOk;
        PlainWriter reply;
        Object* object = nullptr;  // the reply's one object, when it has one
    };
    // Answers `code` with the request's data and its resolved objects (null
    // where an object names nothing that may be published).
    // `procs` is the record of processes, for HUB_PROCS_TRANSACTION.
    Answer answer(uint32_t code, const ParcelView& request, const std::vector<Object*>& objects,
                  pid_t callerPid, const std::vector<ProcRecord>& procs) {
        Answer a;
        PlainWriter& out = a.reply;
        PlainReader in(request);
        std::u16string descriptor, name;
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
                out.writeObject(FlatObject{OBJECT_NULL, 0, 0});
                a.object = it->second;
            }
        } else if (code == SM_ADD_SERVICE) {
            FlatObject obj;
            size_t index = 0;
            if (!in.readString16(&name) || name.empty() || !in.readObject(&obj, &index) ||
                objects[index] == nullptr) {
                a.status = kStatusBadValue;
            } else {
                Object* node = objects[index];
                mTable.ref(*node);
                auto it = mServices.find(name);
                if (it != mServices.end()) {
                    Object* old = it->second;
                    it->second = node;
                    mTable.unref(*old);
                } else {
                    mServices[name] = node;
                }
                mPublisher[name] = callerPid;
                mTrace("service %s added by pid %d", toUtf8(name).c_str(), callerPid);
                out.writeInt32(kStatusOk);
            }
        } else if (code == SM_LIST_SERVICES) {
            out.writeInt32(static_cast<int32_t>(mServices.size()));
            for (auto& [n, node] : mServices) out.writeString16(n);
        } else if (code == HUB_PROCS_TRANSACTION) {
            writeProcRecords(procs, &out);
        } else if (code == SM_SERVICE_PID) {
            if (!in.readString16(&name)) {
                a.status = kStatusBadValue;
            } else {
                auto it = mPublisher.find(name);
                out.writeInt32(it == mPublisher.end() || mServices.count(name) == 0 ? 0 : it->second);
            }
        } else {
            a.status = kStatusUnknownTransaction;
        }
        return a;
    }

    // The names of an object whose process died go.
    void forget(Object& node) {
        for (auto it = mServices.begin(); it != mServices.end();) {
            if (it->second == &node) {
                mTrace("service %s removed: its process died", toUtf8(it->first).c_str());
                mPublisher.erase(it->first);
                it = mServices.erase(it);
                // Never the last: the caller holds one.
                mTable.unref(node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
            } else {
                ++it;
            }
        }
    }

    // A name `node` is published under, for traces; null when it has none.
    const std::string* nameOf(const Object* node) {
        for (const auto& [name, published] : mServices) {
            if (published == node) {
                mNameOf = toUtf8(name);
                return &mNameOf;
            }
        }
        return nullptr;
    }

private:
    Table& mTable;
    const Trace& mTrace;
    std::map<std::u16string, Object*> mServices;
    std::map<std::u16string, pid_t> mPublisher;  // who published each name last
    std::string mNameOf;  // nameOf's answer
};

using ServiceManager = BasicServiceManager<Node, NodeTable>;

}  // namespace hostbinder::hub
