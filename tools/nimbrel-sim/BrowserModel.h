// What the simulator models of the set's browser: page slots, the browser
// switch and address, the partner platform's application with its state and
// hot keys. Plain logic without binder: each call returns what to answer and
// which events to send, and the service sends them.
#ifndef NIMBREL_SIM_BROWSERMODEL_H
#define NIMBREL_SIM_BROWSERMODEL_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbrel_sim {

// The name under which the partner platform's browser runs.
inline constexpr const char* kPartnerAppName = "FLINGO";

// The set's screen, which the rectangles of windows refer to.
inline constexpr int32_t kScreenWidth = 1920;
inline constexpr int32_t kScreenHeight = 1080;
// How many of the last keys and pointer events the model remembers.
inline constexpr size_t kRecentInputs = 16;
// The most the model holds: slots loaded at once, and the bytes of an
// address or of a command's text. A call past them is refused, so that one
// client cannot make every reader of the state read megabytes; the console's
// `state` line of a full model still fits the log's queue.
inline constexpr size_t kMaxSlots = 32;
inline constexpr size_t kMaxText = 4096;

struct Delivery {
    enum class Kind { Event, Message };
    Kind kind;
    int32_t code;
    int32_t index = 0;   // events
    std::string text;    // messages
};

struct Outcome {
    std::vector<Delivery> deliveries;
    std::string error;   // why the request was refused or could not be read
    std::string note;    // what it did, when the call line alone does not say
    int32_t result = 0;  // the reply of key and pointer events
    std::string answer;  // the answer of a query
};

struct Page {
    std::string uri;
    bool visible = false;
};

struct Window {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

struct KeyPress {
    uint32_t type = 0, keyCode = 0, modifiers = 0;
    int32_t index = 0;
    bool hot = false;  // a registered hot key
};

struct PointerEvent {
    uint32_t type = 0, btn = 0, x = 0, y = 0, axisRel = 0, modifiers = 0;
    int32_t index = 0;
};

class BrowserModel {
public:
    // `runningApp` non-empty: an application runs from the start.
    explicit BrowserModel(std::string runningApp = "");

    Outcome loadPage(const char* uri, int32_t index);
    Outcome unloadPage(int32_t index);
    Outcome setPageVisible(int32_t enable, int32_t index);
    Outcome setBrowserEnabled(int32_t enable, const char* uri);
    Outcome setBrowserUrl(const char* uri);
    Outcome sendKey(uint32_t keyCode) { return sendKey(KeyPress{0, keyCode, 0, 0, false}); }
    Outcome sendKey(KeyPress key);
    Outcome sendPointer(const PointerEvent& event);
    Outcome command(int32_t cmd, const char* args);
    Outcome query(int32_t query);

    const std::map<int32_t, Page>& pages() const { return mPages; }
    bool browserOn() const { return mBrowserOn; }
    const std::string& browserUrl() const { return mBrowserUrl; }
    const std::string& runningApp() const { return mApp; }
    const std::string& appUrl() const { return mAppUrl; }
    const Window& appWindow() const { return mWindow; }
    int32_t state() const { return mState; }
    const std::set<uint32_t>& hotkeys() const { return mHotkeys; }
    // The picture-in-picture window while one is open.
    const std::optional<Window>& pipWindow() const { return mPip; }
    // Oldest first, at most kRecentInputs of each.
    const std::deque<KeyPress>& recentKeys() const { return mKeys; }
    const std::deque<PointerEvent>& recentPointer() const { return mPointer; }

private:
    Outcome toPage(const std::string& args);
    Outcome showApp(const std::string& args);
    Outcome closeApp();
    Outcome changeState(const std::string& args);
    Outcome registerKeys(const std::string& args);
    Outcome pip(const std::string& args);

    std::map<int32_t, Page> mPages;
    bool mBrowserOn = false;
    std::string mBrowserUrl;
    std::string mApp;
    std::string mAppUrl;
    Window mWindow;
    int32_t mState = 0;
    std::set<uint32_t> mHotkeys;
    std::optional<Window> mPip;
    std::deque<KeyPress> mKeys;
    std::deque<PointerEvent> mPointer;
};

// Every piece between '^' separators, empty ones included ("a^^b" is three).
std::vector<std::string> splitFields(const std::string& text);

}  // namespace nimbrel_sim

#endif
