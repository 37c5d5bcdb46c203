// INimbrelClient: the callback object through which the service calls a
// client back with events and messages.
#ifndef NIMBREL_INIMBRELCLIENT_H
#define NIMBREL_INIMBRELCLIENT_H

#include <stdint.h>

#include "NimbrelExport.h"
#include "util_binder.h"

class NIMBREL_EXPORT INimbrelClient : public android::IInterface {
public:
    DECLARE_META_INTERFACE(NimbrelClient)

    virtual int onReceiveEvent(int32_t evtType, int32_t index) = 0;
    // `msg` is valid only until the call returns; keep a copy if needed.
    virtual int onReceiveMessage(int32_t evtType, const char* msg) = 0;
};

class NIMBREL_EXPORT BpNimbrelClient : public android::BpInterface<INimbrelClient> {
public:
    explicit BpNimbrelClient(const android::sp<android::IBinder>& impl);
    virtual ~BpNimbrelClient();

    int onReceiveEvent(int32_t evtType, int32_t index) override;
    int onReceiveMessage(int32_t evtType, const char* msg) override;
};

class NIMBREL_EXPORT BnNimbrelClient : public android::BnInterface<INimbrelClient> {
public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;
    virtual ~BnNimbrelClient();
};

#endif  // NIMBREL_INIMBRELCLIENT_H
