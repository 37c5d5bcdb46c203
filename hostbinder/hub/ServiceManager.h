// The service manager the hub answers on handle 0: the published names, each
// holding its node. Codes as the proxy in IServiceManager.cpp sends them.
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

class ServiceManager {
public:
    ServiceManager(NodeTable& nodes, const Trace& trace) : mNodes(nodes), mTrace(trace) {}

    struct Answer {
        int32_t status = kStatusOk;
        PlainWriter reply;
        Node* object = nullptr;  // the reply's one object, when it has one
    };
    // Answers `code` with the request's data and its resolved objects.
    // `procs` is the hub's record of processes, for HUB_PROCS_TRANSACTION.
    Answer answer(uint32_t code, const ParcelView& request, const std::vector<Node*>& objects,
                  pid_t callerPid, const std::vector<ProcRecord>& procs);
    // The names of a node whose process died go.
    void forget(Node& node);
    // A name `node` is published under, for traces; null when it has none.
    const std::string* nameOf(const Node* node);

private:
    NodeTable& mNodes;
    const Trace& mTrace;
    std::map<std::u16string, Node*> mServices;
    std::string mNameOf;  // nameOf's answer
};

}  // namespace hostbinder::hub
