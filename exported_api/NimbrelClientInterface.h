// The flat interface of libNimbrel: one shared connection per process,
// created on the first command and rebuilt after the service has died.
// Any thread may call; calls run one at a time.
//
// Results of the commands (Nimbrel_SendKeyCode to Nimbrel_SendQuery):
//    0  the command was sent; the service's own answer is not reported, so a
//       command the service refuses (a slot never loaded, a text past its
//       limits) is 0 as well, and so is a key the service answers with 1
//    1  refused by the library, nothing sent: a null text or buffer, or a
//       text longer than 1,040,384 bytes (what one transaction carries)
//   -1  no connected client could be made: the service is not published, or
//       its connect gave no manager object
//
// `index` is a page slot, any 32-bit value, passed on unchanged; slots are
// loaded by Nimbrel_LoadPage. The reference service (nimbrel-sim) holds at
// most 32 loaded slots and texts (addresses, command texts) of at most 4,096
// bytes; past them it refuses the command, which still returns 0.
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

// Drops the shared client: it disconnects from the service (which logs that
// the client left, not that it died) and the next command builds a new one.
// The callbacks stay. Always -1.
NIMBREL_EXPORT int32_t Nimbrel_ReInit(void);
// One look-up of the name, without waiting.
// Results of Nimbrel_IsServiceAvailable:
//    1  the service is published
//    0  it is not, or no hub answers
NIMBREL_EXPORT int32_t Nimbrel_IsServiceAvailable(void);
// The callbacks run on a binder thread with the library locked; they may call
// Nimbrel_* themselves. Their result is the service's reply. Null stops them.
// An event or message the service sends of its own accord needs a binder
// thread of this process (NimbrelPool_Start); the answers to its own commands
// come back on the thread waiting for them. The message of
// E_NIMBREL_EVENT_PIP_ON reaches the message callback as
// {"x":..,"y":..,"w":..,"h":..}, made from the service's x^y^w^h.
NIMBREL_EXPORT int32_t Nimbrel_RegisterOnReceiveEvent(int32_t (*onReceiveEvent)(int32_t, int32_t));
NIMBREL_EXPORT int32_t Nimbrel_RegisterOnReceiveMessage(
    int32_t (*onReceiveMessage)(int32_t, const char*));

// `type`, `keyCode` and `modifiers` describe a remote-control key as the
// set's input layer does and pass on unchanged; the service gives them their
// meaning (nimbrel-sim records them and answers 1 for a registered hot key,
// an answer the result does not report).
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
// application runs (asked first with E_NIMBREL_QUERY_APPNAME).
// Results of Nimbrel_LaunchBrowser:
//    0  launched (SHOW_APP sent)
//   10  another application runs, or the launch was refused: a null url is
//       refused before anything is sent, with 10 (not 1)
//   13  "FLINGO" runs already
//   -1  no service could be reached
NIMBREL_EXPORT int32_t Nimbrel_LaunchBrowser(int x, int y, int width, int height, char* url,
                                             int FlingoLaunchState);
// CLOSE_APP with `pageContext`, and FLINGO_CHANGE_STATE_TO with the state in
// decimal: results as the commands'.
NIMBREL_EXPORT int32_t Nimbrel_ExitBrowser(const char* pageContext);
NIMBREL_EXPORT int32_t Nimbrel_ChangeStateTo(int state);
// Sends the keys as FLINGO_REGISTER_KEYS "k^k^...".
// Results of Nimbrel_RegisterHotkeySet:
//    0  sent; or `count` is 0 or less, and nothing is sent
//    1  a null `key` with a `count` above 0; nothing sent
//    2  the list does not fit its 1024-byte text; nothing sent
//   -1  no connected client could be made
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
