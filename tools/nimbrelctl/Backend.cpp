#include "Backend.h"

#include "CallWatch.h"
#include "HubHint.h"
#include "NimbrelClientInterface.h"

namespace nimbrelctl {

namespace {

// Every call goes through the tool's watch, which names the service (or the
// hub) when a call takes long and ends the process at --timeout.
template <typename F>
auto watched(const char* what, F call) {
    nimbrel_tools::WatchedCall watch(
        what, [] { return nimbrel_tools::describeService("halvex.nimbrel"); });
    return call();
}

}  // namespace

// Two separate registrations: between them the new event callback is set and the message one is
// not yet.
void NimbrelBackend::setCallbacks(EventCallback onEvent, MessageCallback onMessage) {
    Nimbrel_RegisterOnReceiveEvent(onEvent);
    Nimbrel_RegisterOnReceiveMessage(onMessage);
}

bool NimbrelBackend::hubAnswers() {
    nimbrel_tools::WatchedCall watch("a ping of the hub",
                                     [] { return nimbrel_tools::describeHub(); });
    return nimbrel_tools::hubAnswers();
}

int32_t NimbrelBackend::isServiceAvailable() {
    return watched("Nimbrel_IsServiceAvailable", [&] { return Nimbrel_IsServiceAvailable(); });
}

int32_t NimbrelBackend::loadPage(const char* uri, int32_t index) {
    return watched("Nimbrel_LoadPage", [&] { return Nimbrel_LoadPage(uri, index); });
}

int32_t NimbrelBackend::unloadPage(int32_t index) {
    return watched("Nimbrel_UnloadPage", [&] { return Nimbrel_UnloadPage(index); });
}

int32_t NimbrelBackend::showPage(int32_t index) {
    return watched("Nimbrel_ShowPage", [&] { return Nimbrel_ShowPage(index); });
}

int32_t NimbrelBackend::hidePage(int32_t index) {
    return watched("Nimbrel_HidePage", [&] { return Nimbrel_HidePage(index); });
}

int32_t NimbrelBackend::setBrowserEnabled(bool enable, const char* url) {
    return watched("Nimbrel_SetBrowserEnabled",
                   [&] { return Nimbrel_SetBrowserEnabled(enable, url); });
}

int32_t NimbrelBackend::setBrowserUrl(const char* url) {
    return watched("Nimbrel_SetBrowserUrl", [&] { return Nimbrel_SetBrowserUrl(url); });
}

int32_t NimbrelBackend::sendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                    int32_t index) {
    return watched("Nimbrel_SendKeyCode",
                   [&] { return Nimbrel_SendKeyCode(type, keyCode, modifiers, index); });
}

int32_t NimbrelBackend::sendMouseCode(uint32_t type, uint32_t button, uint32_t x, uint32_t y,
                                      uint32_t axis, uint32_t modifiers, int32_t index) {
    return watched("Nimbrel_SendMouseCode", [&] {
        return Nimbrel_SendMouseCode(type, button, x, y, axis, modifiers, index);
    });
}

int32_t NimbrelBackend::sendMessage(int32_t index, const char* msg) {
    return watched("Nimbrel_SendMessage", [&] { return Nimbrel_SendMessage(index, msg); });
}

int32_t NimbrelBackend::sendCommand(EN_NIMBREL_COMMAND_TYPE cmd, const char* args) {
    return watched("Nimbrel_SendCommand", [&] { return Nimbrel_SendCommand(cmd, args); });
}

int32_t NimbrelBackend::sendQuery(EN_NIMBREL_QUERY_TYPE query, uint32_t size, char* answer) {
    return watched("Nimbrel_SendQuery", [&] { return Nimbrel_SendQuery(query, size, answer); });
}

int32_t NimbrelBackend::launchBrowser(int x, int y, int width, int height, char* url, int state) {
    return watched("Nimbrel_LaunchBrowser",
                   [&] { return Nimbrel_LaunchBrowser(x, y, width, height, url, state); });
}

int32_t NimbrelBackend::exitBrowser(const char* context) {
    return watched("Nimbrel_ExitBrowser", [&] { return Nimbrel_ExitBrowser(context); });
}

int32_t NimbrelBackend::changeStateTo(int state) {
    return watched("Nimbrel_ChangeStateTo", [&] { return Nimbrel_ChangeStateTo(state); });
}

int32_t NimbrelBackend::registerHotkeySet(int32_t count, uint32_t* keys) {
    return watched("Nimbrel_RegisterHotkeySet",
                   [&] { return Nimbrel_RegisterHotkeySet(count, keys); });
}

void NimbrelBackend::reInit() {
    watched("Nimbrel_ReInit", [] {
        Nimbrel_ReInit();
        return 0;
    });
}

}  // namespace nimbrelctl
