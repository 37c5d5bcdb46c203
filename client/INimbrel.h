// INimbrel: the manager object that the service hands each client; every
// command of the client is one transaction on it.
#ifndef NIMBREL_INIMBREL_H
#define NIMBREL_INIMBREL_H

#include <stdint.h>

#include "NimbrelExport.h"
#include "util_binder.h"

class NIMBREL_EXPORT INimbrel : public android::IInterface {
public:
    DECLARE_META_INTERFACE(Nimbrel)

    virtual void disconnect() = 0;
    virtual int32_t SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                int32_t index) = 0;
    virtual int32_t SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                                  uint32_t axisRel, uint32_t modifiers, int32_t index) = 0;
    virtual void LoadPage(const char* uri, int32_t index) = 0;
    virtual void UnloadPage(int32_t index) = 0;
    virtual void SetPageVisible(int32_t enable, int32_t index) = 0;
    virtual void SetBrowserEnabled(int32_t enable, const char* uri) = 0;
    virtual void SetBrowserUrl(const char* uri) = 0;
    virtual void SendCommand(int32_t cmd, const char* args) = 0;
    // `answer` is an in-out buffer of `size` bytes: its text goes out as a
    // seed, and a non-empty answer replaces it.
    virtual void SendQuery(int32_t query, uint32_t size, char* answer) = 0;
    virtual void AddEvRx() = 0;
    virtual void RemoveEvRx() = 0;
};

class NIMBREL_EXPORT BpNimbrel : public android::BpInterface<INimbrel> {
public:
    explicit BpNimbrel(const android::sp<android::IBinder>& impl);
    virtual ~BpNimbrel();

    void disconnect() override;
    int32_t SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override;
    int32_t SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y, uint32_t axisRel,
                          uint32_t modifiers, int32_t index) override;
    void LoadPage(const char* uri, int32_t index) override;
    void UnloadPage(int32_t index) override;
    void SetPageVisible(int32_t enable, int32_t index) override;
    void SetBrowserEnabled(int32_t enable, const char* uri) override;
    void SetBrowserUrl(const char* uri) override;
    void SendCommand(int32_t cmd, const char* args) override;
    void SendQuery(int32_t query, uint32_t size, char* answer) override;
    void AddEvRx() override;
    void RemoveEvRx() override;
};

class NIMBREL_EXPORT BnNimbrel : public android::BnInterface<INimbrel> {
public:
    // The largest query buffer the stub allocates for a remote caller: what
    // one transaction carries on a set (the driver's 1 MiB buffer less the
    // pages it keeps), so an answer that fills the buffer still fits the reply.
    static constexpr uint32_t kMaxQuerySize = (uint32_t{1} << 20) - uint32_t{8} * 1024;

    android::status_t onTransact(uint32_t code, const android::Parcel& data,
                                 android::Parcel* reply, uint32_t flags = 0) override;
    virtual ~BnNimbrel();
};

#endif  // NIMBREL_INIMBREL_H
