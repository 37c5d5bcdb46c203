// NimbrelClient: one connection to the browser service, and NimbrelListener,
// the receiver of its events and messages.
//
// Hold a client in an sp before connect(): connecting hands the service a
// strong reference to it. A connected client lives as long as the service
// keeps its callback object, and disconnects when it is destroyed.
#ifndef NIMBREL_CLIENT_H
#define NIMBREL_CLIENT_H

#include <binder/IBinder.h>
#include <utils/RefBase.h>

#include <stdint.h>

#include <string>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"
#include "NimbrelEvent.h"
#include "NimbrelExport.h"

typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_CLIENT_STATUS_CONNECTED = 0,
    E_NIMBREL_CLIENT_STATUS_NOT_CONNECTED = 1,
    E_NIMBREL_CLIENT_STATUS_NO_SERVICE = 2,
    E_NIMBREL_CLIENT_STATUS_CONNECT_FAIL = 3
} EN_NIMBREL_CLIENT_STATUS;

typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_CLIENT_CMD_STATUS_SUCCESS = 0,  // made on the manager object
    E_NIMBREL_CLIENT_CMD_STATUS_FAIL = 1      // not connected, or an argument refused
} EN_NIMBREL_CLIENT_CMD_STATUS;

// "Connected", "Not connected", "No service", "Connect fail"; empty for any
// other value.
NIMBREL_EXPORT std::string getNimbrelClientStatusString(EN_NIMBREL_CLIENT_STATUS status);

class NIMBREL_EXPORT NimbrelListener : public virtual android::RefBase {
public:
    NimbrelListener();
    // Both run on a binder thread without the library lock; the result is
    // the reply to the service.
    virtual int32_t onReceiveEvent(int32_t evtType, int32_t index) = 0;
    // `msg` is valid only during the call. Answers 0 unless overridden.
    virtual int32_t onReceiveMessage(int32_t evtType, const char* msg);
    virtual ~NimbrelListener();
};

class NIMBREL_EXPORT NimbrelClient : public BnNimbrelClient,
                                     public android::IBinder::DeathRecipient {
public:
    NimbrelClient();
    virtual ~NimbrelClient();

    // The listener's result, or -1 when none is installed.
    int32_t onReceiveEvent(int32_t evtType, int32_t index) override;
    int32_t onReceiveMessage(int32_t evtType, const char* msg) override;

    // One look-up without waiting: 1 when the service is published, else 0.
    static int32_t IsServiceAvailable();
    // True from the service's death until the next connect() of any client.
    bool IsBinderDied();

    EN_NIMBREL_CLIENT_STATUS connect();
    EN_NIMBREL_CLIENT_STATUS getStatus();
    // Null stops delivery.
    void setListener(const android::sp<NimbrelListener>& listener);

    EN_NIMBREL_CLIENT_CMD_STATUS SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                             int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS SendMouseCode(uint32_t type, uint32_t btn, uint32_t x,
                                               uint32_t y, uint32_t axisRel, uint32_t modifiers,
                                               int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS LoadPage(const char* uri, int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS UnloadPage(int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS ShowPage(int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS HidePage(int32_t index);
    EN_NIMBREL_CLIENT_CMD_STATUS SetBrowserEnabled(bool enable, const char* uri);
    EN_NIMBREL_CLIENT_CMD_STATUS SetBrowserUrl(const char* uri);
    // Sends E_NIMBREL_COMMAND_TO_PAGE with the text "index^msg".
    EN_NIMBREL_CLIENT_CMD_STATUS SendMessage(int32_t index, const char* msg);
    EN_NIMBREL_CLIENT_CMD_STATUS SendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args);
    // `answer` holds a NUL-terminated seed within its `size` bytes; a
    // non-empty answer of the service replaces it.
    EN_NIMBREL_CLIENT_CMD_STATUS SendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size,
                                           char* answer);
    void AddEvRx();
    void RemoveEvRx();

private:
    friend struct NimbrelCInterfaceAccess;

    class DeathNotifier : public android::IBinder::DeathRecipient {
    public:
        DeathNotifier();
        void binderDied(const android::wp<android::IBinder>& who) override;
        virtual ~DeathNotifier();
    };

    static const android::sp<INimbrelService>& getNimbrelService();
    void binderDied(const android::wp<android::IBinder>& who) override;
    void disconnect();
    EN_NIMBREL_CLIENT_CMD_STATUS SetPageVisible(int32_t enable, int32_t index);

    android::sp<INimbrel> mNimbrel;
    android::sp<NimbrelListener> mListener;

    static android::sp<INimbrelService> mNimbrelService;
    static android::sp<DeathNotifier> mDeathNotifier;
    static bool mIsBinderDied;
};

#endif
