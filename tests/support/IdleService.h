// A manager that answers every operation with nothing, a callback object that
// answers everything with 0, and a service in the caller's own process that
// hands out a manager per connect and keeps the last client's callback
// object: for tests and fuzz targets that need a side of the conversation
// but none of its behaviour. Override what matters.
#pragma once

#include <stdint.h>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"

namespace nimbrel_test {

class IdleNimbrel : public BnNimbrel {
public:
    void disconnect() override {}
    int32_t SendKeyCode(uint32_t, uint32_t, uint32_t, int32_t) override { return 0; }
    int32_t SendMouseCode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          int32_t) override {
        return 0;
    }
    void LoadPage(const char*, int32_t) override {}
    void UnloadPage(int32_t) override {}
    void SetPageVisible(int32_t, int32_t) override {}
    void SetBrowserEnabled(int32_t, const char*) override {}
    void SetBrowserUrl(const char*) override {}
    void SendCommand(int32_t, const char*) override {}
    void SendQuery(int32_t, uint32_t, char*) override {}
    void AddEvRx() override {}
    void RemoveEvRx() override {}
};

class QuietClient : public BnNimbrelClient {
public:
    int onReceiveEvent(int32_t, int32_t) override { return 0; }
    int onReceiveMessage(int32_t, const char*) override { return 0; }
};

class LocalIdleService : public BnNimbrelService {
public:
    android::sp<INimbrel> connect(const android::sp<INimbrelClient>& client) override {
        mClient = client;
        return new IdleNimbrel();
    }
    android::sp<INimbrelClient> mClient;
};

}  // namespace nimbrel_test
