// The flat interface of libNimbrel: one shared connection per process,
// created on the first command and rebuilt after the service has died.
//
// The commands return -1 when no connected client could be made, else 0 when
// the command was made (the service's own answer is not reported) and 1 when
// the client refused it (a null text). Any thread may call; calls run one at a
// time.
#ifndef NIMBREL_CLIENT_INTERFACE_H
#define NIMBREL_CLIENT_INTERFACE_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "NimbrelEvent.h"
#include "NimbrelExport.h"

#ifdef __cplusplus
#include <string>
#include <vector>

extern "C" {
#endif

// Makes the next command build a new shared client; always -1.
NIMBREL_EXPORT int32_t Nimbrel_ReInit(void);
// 1 when the service is published, 0 when not.
NIMBREL_EXPORT int32_t Nimbrel_IsServiceAvailable(void);
// The callbacks run on a binder thread with the library locked; they may call
// Nimbrel_* themselves. Their result is the service's reply. Null stops them.
NIMBREL_EXPORT int32_t Nimbrel_RegisterOnReceiveEvent(int32_t (*onReceiveEvent)(int32_t, int32_t));
NIMBREL_EXPORT int32_t Nimbrel_RegisterOnReceiveMessage(
    int32_t (*onReceiveMessage)(int32_t, const char*));

NIMBREL_EXPORT int32_t Nimbrel_SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                           int32_t index);
NIMBREL_EXPORT int32_t Nimbrel_LoadPage(const char* uri, int32_t index);
NIMBREL_EXPORT int32_t Nimbrel_UnloadPage(int32_t index);
NIMBREL_EXPORT int32_t Nimbrel_ShowPage(int32_t index);
NIMBREL_EXPORT int32_t Nimbrel_HidePage(int32_t index);
NIMBREL_EXPORT int32_t Nimbrel_SetBrowserEnabled(bool enable, const char* url);
NIMBREL_EXPORT int32_t Nimbrel_SetBrowserUrl(const char* url);
NIMBREL_EXPORT int32_t Nimbrel_SendMessage(int32_t index, const char* msg);
NIMBREL_EXPORT int32_t Nimbrel_SendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args);
// `answer` is a buffer of `size` bytes: its text goes out as a seed and a
// non-empty answer of the service replaces it.
NIMBREL_EXPORT int32_t Nimbrel_SendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* answer);

// Launches the partner browser in a window fitted to 1920x1080 unless an
// application runs: 0 when launched, 13 when "FLINGO" runs, 10 when another
// application runs or the launch was refused (a null url is refused before
// anything is sent), -1 when no service could be reached.
NIMBREL_EXPORT int32_t Nimbrel_LaunchBrowser(int x, int y, int width, int height, char* url,
                                             int FlingoLaunchState);
NIMBREL_EXPORT int32_t Nimbrel_ExitBrowser(const char* pageContext);
NIMBREL_EXPORT int32_t Nimbrel_ChangeStateTo(int state);
// 0 for no keys, 2 when the list does not fit its 1024-byte text, 1 for a
// null `key` with a `count` above 0; nothing is sent in these cases.
NIMBREL_EXPORT int32_t Nimbrel_RegisterHotkeySet(int32_t count, uint32_t* key);

#ifdef __cplusplus
}

// Kept without C linkage: existing callers link against its C++ name.
NIMBREL_EXPORT int32_t Nimbrel_SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                                             uint32_t axisRel, uint32_t modifiers, int32_t index);

// Appends the pieces of `s` between `delim` characters to `elems`; no empty
// last piece after a trailing delimiter.
NIMBREL_EXPORT std::vector<std::string>& split(const std::string& s, char delim,
                                               std::vector<std::string>& elems);
#endif

#endif
