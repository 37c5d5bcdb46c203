// INimbrelService: the object the service publishes; connect() trades a
// client's callback object for its manager object.
#ifndef NIMBREL_INIMBRELSERVICE_H
#define NIMBREL_INIMBRELSERVICE_H

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "NimbrelExport.h"
#include "util_binder.h"

class NIMBREL_EXPORT INimbrelService : public android::IInterface {
public:
    DECLARE_META_INTERFACE(NimbrelService)

    // The manager object for this client, or null when none can be made.
    virtual android::sp<INimbrel> connect(const android::sp<INimbrelClient>& nimbrelClient) = 0;
};

class NIMBREL_EXPORT BpNimbrelService : public android::BpInterface<INimbrelService> {
public:
    explicit BpNimbrelService(const android::sp<android::IBinder>& impl);
    virtual ~BpNimbrelService();

    android::sp<INimbrel> connect(const android::sp<INimbrelClient>& nimbrelClient) override;
};

class NIMBREL_EXPORT BnNimbrelService : public android::BnInterface<INimbrelService> {
public:
    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;
    virtual ~BnNimbrelService();
};

#endif  // NIMBREL_INIMBRELSERVICE_H
