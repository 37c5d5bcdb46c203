// The service manager answered on handle 0: the published names, each
// holding its object. Codes as the proxy in IServiceManager.cpp sends them.
// One logic for both drivers: on the hub an object is a hub node, on the
// kernel's driver a handle the context manager holds. `Table` counts the
// holds: ref(Object&) and unref(Object&).
//
// A name is held by the process that published it. Another process takes a
// live holder's name only where the hub's owner allowed it (--allow-replace)
// and only from a holder of its own uid (root from anyone); the holder it
// replaced stays under the name, and is its holder again when the newer one
// goes. A holder publishing its name again replaces its own object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HubState.h"
#include "NodeTable.h"
#include "Trace.h"

namespace hostbinder::hub {

// A publishing process: `key` tells one life of it from another (the hub's
// process id; on the driver, the process's start time).
struct Publisher {
    pid_t pid = 0;
    uid_t uid = 0;
    uint64_t key = 0;
};

// Who may take a live holder's name: the names the hub's owner listed.
struct NamePolicy {
    std::set<std::string> replaceable;  // in UTF-8, as given on the command line
    bool anyReplaceable = false;        // "*" was listed
    bool mayReplace(const std::u16string& name) const {
        return anyReplaceable || replaceable.count(toUtf8(name)) > 0;
    }
};

// The platform's service manager takes names of at most 127 characters.
constexpr size_t kMaxServiceName = 127;
// Names one process may hold (a name it replaced counts while it waits).
constexpr size_t kMaxNamesPerProcess = 256;

template <typename Object, typename Table>
class BasicServiceManager {
public:
    // `alive` tells whether a publisher still runs.
    BasicServiceManager(Table& table, const Trace& trace,
                        std::function<bool(const Publisher&)> alive)
        : mTable(table), mTrace(trace), mAlive(std::move(alive)) {}

    void setPolicy(NamePolicy policy) { mPolicy = std::move(policy); }

    struct Answer {
        int32_t status = kStatusOk;
        PlainWriter reply;
        Object* object = nullptr;  // the reply's one object, when it has one
    };
    // Answers `code` with the request's data and its resolved objects (null
    // where an object names nothing that may be published).
    // `procs` is the record of processes, for HUB_PROCS_TRANSACTION.
    Answer answer(uint32_t code, const ParcelView& request, const std::vector<Object*>& objects,
                  const Publisher& caller, const std::vector<ProcRecord>& procs) {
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
            bool tooLong = false;
            if (!readName(in, &name, &tooLong)) {
                a.status = kStatusBadValue;
            } else if (auto it = mServices.find(name); tooLong || it == mServices.end()) {
                // A null binder is plain bytes, outside the object table.
                out.writeInt32(static_cast<int32_t>(OBJECT_NULL));
                out.writeInt32(0);
                out.writeInt32(0);
                out.writeInt32(0);
            } else {
                out.writeObject(FlatObject{OBJECT_NULL, 0, 0});
                a.object = it->second.back().object;
            }
        } else if (code == SM_ADD_SERVICE) {
            FlatObject obj;
            size_t index = 0;
            bool tooLong = false;
            if (!readName(in, &name, &tooLong) || tooLong || name.empty() ||
                !in.readObject(&obj, &index) || objects[index] == nullptr) {
                a.status = kStatusBadValue;
            } else {
                a.status = add(name, *objects[index], caller);
                if (a.status == kStatusOk) out.writeInt32(kStatusOk);
            }
        } else if (code == SM_LIST_SERVICES) {
            out.writeInt32(static_cast<int32_t>(mServices.size()));
            for (auto& [n, holders] : mServices) out.writeString16(n);
        } else if (code == HUB_PROCS_TRANSACTION) {
            writeProcRecords(procs, &out);
        } else if (code == SM_SERVICE_PID) {
            bool tooLong = false;
            if (!readName(in, &name, &tooLong)) {
                a.status = kStatusBadValue;
            } else {
                // The current holder's pid, 0 when nobody serves the name.
                auto it = tooLong ? mServices.end() : mServices.find(name);
                out.writeInt32(it == mServices.end() || it->second.empty() ? 0
                                                                           : it->second.back().by.pid);
            }
        } else {
            a.status = kStatusUnknownTransaction;
        }
        return a;
    }

    // The names of an object whose process died go; a name it had taken
    // over falls back to the live holder before it.
    void forget(Object& node) {
        for (auto it = mServices.begin(); it != mServices.end();) {
            std::vector<Holder>& holders = it->second;
            const bool wasCurrent = holders.back().object == &node;
            for (auto h = holders.begin(); h != holders.end();) {
                if (h->object != &node) {
                    ++h;
                    continue;
                }
                uncount(h->by);
                h = holders.erase(h);
                // Never the last: the caller holds one.
                mTable.unref(node);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
            }
            if (holders.empty()) {
                mTrace("service %s removed: its process died", toUtf8(it->first).c_str());
                it = mServices.erase(it);
                continue;
            }
            if (wasCurrent) {
                mTrace("service %s falls back to pid %d: the holder that replaced it died",
                       toUtf8(it->first).c_str(), holders.back().by.pid);
            }
            ++it;
        }
    }

    // A name `node` is published under, for traces; null when it has none.
    const std::string* nameOf(const Object* node) {
        for (const auto& [name, holders] : mServices) {
            if (holders.back().object == node) {
                mNameOf = toUtf8(name);
                return &mNameOf;
            }
        }
        return nullptr;
    }

    // What the names cost, for tests: names, and holders under them.
    size_t names() const { return mServices.size(); }

private:
    struct Holder {
        Object* object;
        Publisher by;
    };

    // Reads a name; one longer than any name may be is not copied (*tooLong,
    // and the reader stays where it was).
    static bool readName(PlainReader& in, std::u16string* name, bool* tooLong) {
        PlainReader peek = in;
        int32_t length = 0;
        if (peek.readInt32(&length) && length > static_cast<int32_t>(kMaxServiceName)) {
            *tooLong = true;
            return true;
        }
        return in.readString16(name);
    }

    int32_t add(const std::u16string& name, Object& node, const Publisher& caller) {
        std::vector<Holder>& holders = mServices[name];
        auto own = holders.end();
        for (auto h = holders.begin(); h != holders.end(); ++h) {
            if (h->by.key == caller.key) own = h;
        }
        if (!holders.empty() && holders.back().by.key != caller.key) {
            const Holder& current = holders.back();
            if (mAlive(current.by) && !mayTakeFrom(name, current.by, caller)) {
                refused(name, current.by, caller);
                return kStatusAlreadyExists;
            }
        }
        if (own == holders.end() && counted(caller) >= kMaxNamesPerProcess) {
            if (holders.empty()) mServices.erase(name);
            if (mTrace.on()) {
                mTrace("service %s refused to pid %d: it holds %zu names, the most one process may",
                       toUtf8(name).c_str(), caller.pid, kMaxNamesPerProcess);
            }
            return kStatusNoMemory;
        }
        mTable.ref(node);
        if (own != holders.end() && own + 1 == holders.end()) {
            // Its own name again (a restart of the object): replaced in place.
            Object* old = own->object;
            own->object = &node;
            own->by = caller;
            mTable.unref(*old);
        } else {
            if (own != holders.end()) {
                Object* old = own->object;
                holders.erase(own);
                uncount(caller);
                mTable.unref(*old);
            }
            // A holder whose process is gone is not waited for.
            while (!holders.empty() && !mAlive(holders.back().by)) {
                Object* old = holders.back().object;
                uncount(holders.back().by);
                holders.pop_back();
                mTable.unref(*old);
            }
            if (!holders.empty()) {
                mTrace("service %s taken over by pid %d from pid %d", toUtf8(name).c_str(),
                       caller.pid, holders.back().by.pid);
            }
            holders.push_back(Holder{&node, caller});
            ++mCounts[caller.key];
        }
        mTrace("service %s added by pid %d", toUtf8(name).c_str(), caller.pid);
        return kStatusOk;
    }

    bool mayTakeFrom(const std::u16string& name, const Publisher& holder,
                     const Publisher& caller) const {
        // A process of one user never takes a name from another's (root's from root only).
        return mPolicy.mayReplace(name) && (caller.uid == holder.uid || caller.uid == 0);
    }

    void refused(const std::u16string& name, const Publisher& holder, const Publisher& caller) {
        // One line per refused process: a process that asks again and again says nothing new.
        if (caller.key == mLastRefused) return;
        mLastRefused = caller.key;
        std::fprintf(stderr,
                     "hbinderd: pid %d may not take %s from pid %d, which holds it "
                     "(hbinderd --allow-replace NAME lets a name be taken over)\n",
                     caller.pid, toUtf8(name).c_str(), holder.pid);
    }

    size_t counted(const Publisher& p) const {
        auto it = mCounts.find(p.key);
        return it == mCounts.end() ? 0 : it->second;
    }
    void uncount(const Publisher& p) {
        auto it = mCounts.find(p.key);
        if (it != mCounts.end() && --it->second == 0) mCounts.erase(it);
    }

    Table& mTable;
    const Trace& mTrace;
    std::function<bool(const Publisher&)> mAlive;
    NamePolicy mPolicy;
    // Each name's holders, the current one last.
    std::map<std::u16string, std::vector<Holder>> mServices;
    std::map<uint64_t, size_t> mCounts;  // names held, by publisher
    uint64_t mLastRefused = 0;
    std::string mNameOf;  // nameOf's answer
};

using ServiceManager = BasicServiceManager<Node, NodeTable>;

}  // namespace hostbinder::hub
