// Codes shared by callers, the library and the service. They travel as plain
// 32-bit integers and are never checked against these lists: a value outside
// a list is passed on unchanged. Each list shared with the service ends in a
// _MAX entry that counts the values before it.
#ifndef NIMBREL_EVENT_H
#define NIMBREL_EVENT_H

// In C++ an enumeration without a fixed type may only hold the values its
// enumerators span, yet any 32-bit code must pass through unchanged; `int`
// as the fixed type keeps the size and the C layout.
#ifdef __cplusplus
#define NIMBREL_ENUM_TYPE : int
#else
#define NIMBREL_ENUM_TYPE
#endif

// Event code of onReceiveEvent and onReceiveMessage.
typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_EVENT_LOAD_FINISHED = 0,
    E_NIMBREL_EVENT_KEY_DISPATCHED = 1,
    // The service sends the text x^y^w^h; the C message callback receives it
    // as {"x":..,"y":..,"w":..,"h":..}, a NimbrelListener as it was sent.
    E_NIMBREL_EVENT_PIP_ON = 2,
    E_NIMBREL_EVENT_PIP_OFF = 3,
    E_NIMBREL_EVENT_WEBVIEW_ON = 4,
    E_NIMBREL_EVENT_WEBVIEW_OFF = 5,
    E_NIMBREL_EVENT_WEBAPP_ON = 6,
    E_NIMBREL_EVENT_WEBAPP_OFF = 7,
    E_NIMBREL_EVENT_CMD_FROM_PAGE = 8,
    E_NIMBREL_EVENT_PAGE_URL = 9,
    E_NIMBREL_EVENT_MAX = 10
} EN_NIMBREL_EVENT_TYPE;

// Command code of SendCommand.
typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_COMMAND = 0,
    E_NIMBREL_COMMAND_TO_PAGE = 1,  // sent by SendMessage: "index^message"
    E_NIMBREL_COMMAND_LAUNCH_WIDGET = 2,
    E_NIMBREL_COMMAND_LAUNCH_APP = 3,
    E_NIMBREL_COMMAND_RESET_STORAGE = 4,
    E_NIMBREL_COMMAND_CLEAR_LOCALSTORAGE = 5,
    E_NIMBREL_COMMAND_TABLET = 6,
    E_NIMBREL_COMMAND_PIP = 7,
    E_NIMBREL_COMMAND_PAGEURL = 8,
    E_NIMBREL_COMMAND_WEBVIEW_KEYBOARD = 9,
    E_NIMBREL_COMMAND_FORCE_EXIT_ALL_APPS = 10,
    E_NIMBREL_COMMAND_OSK = 11,
    E_NIMBREL_COMMAND_CLOSE_APP = 12,
    E_NIMBREL_COMMAND_RESIZE_APP = 13,
    E_NIMBREL_COMMAND_MOVE_APP = 14,
    E_NIMBREL_COMMAND_SHOW_APP = 15,
    E_NIMBREL_COMMAND_HIDE_APP = 16,
    E_NIMBREL_COMMAND_CHANGE_UI_RESOLUTION = 17,
    E_NIMBREL_COMMAND_FLINGO_CHANGE_STATE_TO = 18,
    E_NIMBREL_COMMAND_SET_DISPLAY_PATH = 19,
    E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS = 20,
    E_NIMBREL_COMMAND_TERMINATE_PROCESS = 21,
    E_NIMBREL_COMMAND_MAX = 22
} EN_NIMBREL_COMMAND_TYPE;

// Query code of SendQuery.
typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_QUERY = 0,
    E_NIMBREL_QUERY_APPNAME = 1,
    E_NIMBREL_QUERY_STATE = 2,
    E_NIMBREL_QUERY_MAX = 3
} EN_NIMBREL_QUERY_TYPE;

// A browser state.
typedef enum NIMBREL_ENUM_TYPE {
    E_NIMBREL_STATE_OVERLAY = 0,
    E_NIMBREL_STATE_FULLSCREEN = 1,
    E_NIMBREL_STATE_MAX = 2
} EN_NIMBREL_STATE_TYPE;

#endif
