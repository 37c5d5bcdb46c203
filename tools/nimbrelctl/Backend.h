// What nimbrelctl asks of the library, one method per Nimbrel_* function, so
// that the commands can be driven against a recording double in tests.
#ifndef NIMBRELCTL_BACKEND_H
#define NIMBRELCTL_BACKEND_H

#include <cstdint>

#include "NimbrelEvent.h"

namespace nimbrelctl {

using EventCallback = int32_t (*)(int32_t evtType, int32_t index);
using MessageCallback = int32_t (*)(int32_t evtType, const char* msg);

// Everything but hubAnswers is pure, so a double has to supply it; one that leaves hubAnswers
// alone reports the hub as present, and the missing-hub text is then not printed. Most commands
// hand the int32_t result to Ctl::report, which reads 0 as done, 1 as refused and -1 as no
// service.
class Backend {
public:
    virtual ~Backend() = default;

    // Null callbacks stop them.
    virtual void setCallbacks(EventCallback onEvent, MessageCallback onMessage) = 0;
    // Whether the hub is there at all, to tell "no hub" from "no service".
    virtual bool hubAnswers() { return true; }
    // Here 1 means found, unlike the methods below where 0 is success; callers compare with 1, so
    // any other value counts as absent.
    virtual int32_t isServiceAvailable() = 0;
    virtual int32_t loadPage(const char* uri, int32_t index) = 0;
    virtual int32_t unloadPage(int32_t index) = 0;
    virtual int32_t showPage(int32_t index) = 0;
    virtual int32_t hidePage(int32_t index) = 0;
    virtual int32_t setBrowserEnabled(bool enable, const char* url) = 0;
    virtual int32_t setBrowserUrl(const char* url) = 0;
    virtual int32_t sendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                int32_t index) = 0;
    virtual int32_t sendMouseCode(uint32_t type, uint32_t button, uint32_t x, uint32_t y,
                                  uint32_t axis, uint32_t modifiers, int32_t index) = 0;
    virtual int32_t sendMessage(int32_t index, const char* msg) = 0;
    virtual int32_t sendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args) = 0;
    // After a 0 the query command prints answer as a C string, so it must end in a NUL within size
    // bytes.
    virtual int32_t sendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* answer) = 0;
    // The url is not const, so callers pass a writable copy. Results 10 and 13 have meanings of
    // their own here.
    virtual int32_t launchBrowser(int x, int y, int width, int height, char* url, int state) = 0;
    virtual int32_t exitBrowser(const char* context) = 0;
    virtual int32_t changeStateTo(int state) = 0;
    // count is the number of elements in keys, not bytes. Result 2 means the list is too long.
    virtual int32_t registerHotkeySet(int32_t count, uint32_t* keys) = 0;
    // Gives no result, so callers cannot learn from it whether a client existed.
    virtual void reInit() = 0;
};

// The process's one shared client, through the C functions.
class NimbrelBackend : public Backend {
public:
    // The callbacks are plain function pointers without a context argument, which is why Ctl finds
    // its object through a file-level pointer.
    void setCallbacks(EventCallback onEvent, MessageCallback onMessage) override;
    bool hubAnswers() override;
    int32_t isServiceAvailable() override;
    int32_t loadPage(const char* uri, int32_t index) override;
    int32_t unloadPage(int32_t index) override;
    int32_t showPage(int32_t index) override;
    int32_t hidePage(int32_t index) override;
    int32_t setBrowserEnabled(bool enable, const char* url) override;
    int32_t setBrowserUrl(const char* url) override;
    int32_t sendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                        int32_t index) override;
    int32_t sendMouseCode(uint32_t type, uint32_t button, uint32_t x, uint32_t y, uint32_t axis,
                          uint32_t modifiers, int32_t index) override;
    int32_t sendMessage(int32_t index, const char* msg) override;
    int32_t sendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args) override;
    int32_t sendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* answer) override;
    int32_t launchBrowser(int x, int y, int width, int height, char* url, int state) override;
    int32_t exitBrowser(const char* context) override;
    int32_t changeStateTo(int state) override;
    int32_t registerHotkeySet(int32_t count, uint32_t* keys) override;
    void reInit() override;
};

}  // namespace nimbrelctl

#endif
