/*
 * Keeps the simulated browser's state in memory and turns each request into an Outcome for the
 * caller to act on. A request is checked in full before it changes anything, so a refusal leaves
 * the state as it was and carries only an error text. Commands arrive as a code with one text,
 * which command() passes to a handler that splits it at '^'. Key presses depend on earlier
 * commands, because the registered hot keys decide their result.
 */
#include "BrowserModel.h"

#include <cstring>
#include <utility>

#include "CodeNames.h"
#include "NimbrelEvent.h"

namespace nimbrel_sim {

using nimbrel_tools::parseInt32;

namespace {

// A non-empty error is what marks a refusal, so `why` must say something.
Outcome refused(std::string why) {
    Outcome out;
    out.error = std::move(why);
    return out;
}

// An event carries a slot index and no text; a message carries text, with its index left at 0.
Delivery event(int32_t code, int32_t index) {
    return Delivery{Delivery::Kind::Event, code, index, {}};
}

Delivery message(int32_t code, std::string text) {
    return Delivery{Delivery::Kind::Message, code, 0, std::move(text)};
}

std::string slotName(int32_t index) { return "slot " + std::to_string(index); }

// Why `text` is too long for the model, or empty.
std::string tooLong(const char* what, const char* text) {
    // Counts bytes, not characters, and the limit itself still fits: 4096 passes, 4097 does not.
    size_t length = std::strlen(text);
    if (length <= kMaxText) return "";
    return std::string(what) + " longer than " + std::to_string(kMaxText) + " bytes (" +
           std::to_string(length) + ")";
}

}  // namespace

// The result has at least one field: empty text gives one empty field, and "a^" gives "a" and an
// empty one.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t sep = text.find('^', start);
        if (sep == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, sep - start));
        start = sep + 1;
    }
}

BrowserModel::BrowserModel(std::string runningApp) : mApp(std::move(runningApp)) {}

Outcome BrowserModel::loadPage(const char* uri, int32_t index) {
    if (uri == nullptr) return refused("no address");
    if (std::string why = tooLong("address", uri); !why.empty()) return refused(why);
    // The limit applies to new slots only. With 32 loaded, another address for one of them is
    // accepted, while a 33rd index is refused.
    if (mPages.count(index) == 0 && mPages.size() >= kMaxSlots) {
        return refused(std::to_string(kMaxSlots) +
                       " slots are loaded, the most the service holds; unload one first");
    }
    // Replaces the whole page, so a slot that was visible is hidden again after a reload.
    mPages[index] = Page{uri, false};
    Outcome out;
    out.deliveries.push_back(event(E_NIMBREL_EVENT_LOAD_FINISHED, index));
    return out;
}

Outcome BrowserModel::unloadPage(int32_t index) {
    // erase returns the number of entries removed, which makes it the test for a loaded slot as
    // well.
    if (mPages.erase(index) == 0) return refused(slotName(index) + " was never loaded");
    return {};
}

Outcome BrowserModel::setPageVisible(int32_t enable, int32_t index) {
    auto page = mPages.find(index);
    if (page == mPages.end()) return refused(slotName(index) + " was never loaded");
    if (enable != 0 && enable != 1) return refused("visibility must be 0 or 1");
    page->second.visible = enable == 1;
    return {};
}

Outcome BrowserModel::setBrowserEnabled(int32_t enable, const char* uri) {
    if (enable != 0 && enable != 1) return refused("switch must be 0 or 1");
    // An address is required for switching off too, although only switching on stores it.
    if (uri == nullptr) return refused("no address");
    if (std::string why = tooLong("address", uri); !why.empty()) return refused(why);
    mBrowserOn = enable == 1;
    // Switching off keeps the last address.
    if (mBrowserOn) mBrowserUrl = uri;
    return {};
}

Outcome BrowserModel::setBrowserUrl(const char* uri) {
    if (uri == nullptr) return refused("no address");
    if (std::string why = tooLong("address", uri); !why.empty()) return refused(why);
    mBrowserUrl = uri;
    return {};
}

namespace {

template <typename T>
void remember(std::deque<T>& recent, const T& item) {
    // Dropping the oldest first holds the queue at kRecentInputs: the 17th input pushes out the
    // first.
    if (recent.size() == kRecentInputs) recent.pop_front();
    recent.push_back(item);
}

}  // namespace

Outcome BrowserModel::sendKey(KeyPress key) {
    // Overwrites what the caller put in `hot`; the registered keys alone decide it, as they stand
    // at the time of the press.
    key.hot = mHotkeys.count(key.keyCode) != 0;
    remember(mKeys, key);
    Outcome out;
    out.result = key.hot ? 1 : 0;
    return out;
}

Outcome BrowserModel::sendPointer(const PointerEvent& event) {
    remember(mPointer, event);
    return {};
}

Outcome BrowserModel::command(int32_t cmd, const char* args) {
    // Codes outside the enumeration are errors, while those inside it without a handler are
    // accepted with a note and change nothing.
    if (cmd < 0 || cmd >= E_NIMBREL_COMMAND_MAX) {
        return refused("unknown command code " + std::to_string(cmd));
    }
    if (args == nullptr) return refused("no argument text");
    if (std::string why = tooLong("argument text", args); !why.empty()) return refused(why);
    switch (cmd) {
        case E_NIMBREL_COMMAND_TO_PAGE:
            return toPage(args);
        case E_NIMBREL_COMMAND_SHOW_APP:
            return showApp(args);
        case E_NIMBREL_COMMAND_CLOSE_APP:
            return closeApp();
        case E_NIMBREL_COMMAND_FLINGO_CHANGE_STATE_TO:
            return changeState(args);
        case E_NIMBREL_COMMAND_FLINGO_REGISTER_KEYS:
            return registerKeys(args);
        case E_NIMBREL_COMMAND_PIP:
            return pip(args);
        default: {
            Outcome out;
            out.note = "not modelled";
            return out;
        }
    }
}

Outcome BrowserModel::toPage(const std::string& args) {
    size_t sep = args.find('^');
    // Without a separator substr takes the whole text, which is harmless because the next line
    // refuses that case. "3^hi" addresses slot 3; the text after the separator is not stored.
    auto index = parseInt32(args.substr(0, sep));
    if (sep == std::string::npos || !index) return refused("page message is not index^text");
    if (!mPages.count(*index)) return refused(slotName(*index) + " was never loaded");
    Outcome out;
    out.note = "to " + slotName(*index);
    return out;
}

Outcome BrowserModel::showApp(const std::string& args) {
    // x^y^w^h^url^flag; the address may itself hold the separator, so it is
    // everything between the fourth and the last one.
    std::vector<std::string> f = splitFields(args);
    // Six fields are the least, with an address free of separators. "0^0^640^360^a^b^1" gives
    // seven: the flag is the last, and the loop below joins "a" and "b" back into "a^b".
    if (f.size() < 6) return refused("launch text is not x^y^w^h^url^flag");
    auto x = parseInt32(f[0]);
    auto y = parseInt32(f[1]);
    auto w = parseInt32(f[2]);
    auto h = parseInt32(f[3]);
    auto flag = parseInt32(f.back());
    if (!x || !y || !w || !h || !flag) return refused("launch text is not x^y^w^h^url^flag");
    if (*flag != 0 && *flag != 1) return refused("launch state must be 0 or 1");
    std::string url = f[4];
    for (size_t i = 5; i + 1 < f.size(); ++i) url += "^" + f[i];
    if (url.empty()) return refused("launch text has no address");
    // One application runs at a time, and a second launch does not replace it. An empty mApp
    // stands for none.
    if (!mApp.empty()) return refused("application " + mApp + " already runs");
    mApp = kPartnerAppName;
    mAppUrl = url;
    mWindow = Window{*x, *y, *w, *h};
    // The launch flag becomes the state that a later query reports.
    mState = *flag;
    Outcome out;
    out.deliveries.push_back(event(E_NIMBREL_EVENT_WEBAPP_ON, 0));
    return out;
}

Outcome BrowserModel::closeApp() {
    if (mApp.empty()) return refused("no application runs");
    // The window, the state and the hot keys keep their values.
    mApp.clear();
    mAppUrl.clear();
    Outcome out;
    out.deliveries.push_back(event(E_NIMBREL_EVENT_WEBAPP_OFF, 0));
    return out;
}

Outcome BrowserModel::changeState(const std::string& args) {
    auto state = parseInt32(args);
    if (!state) return refused("state is not a number");
    // Any 32-bit number is taken, whether or not an application runs.
    mState = *state;
    return {};
}

Outcome BrowserModel::registerKeys(const std::string& args) {
    // Collected aside, so one bad field leaves the old keys in force. The new list replaces the
    // old one, and repeated codes count once.
    std::set<uint32_t> keys;
    for (const std::string& field : splitFields(args)) {
        // Codes above INT32_MAX arrive in signed decimal.
        auto key = parseInt32(field);
        if (!key) return refused("key list is not k^k^...");
        // The cast restores the unsigned code: "-1" becomes 4294967295, the form sendKey looks up.
        keys.insert(static_cast<uint32_t>(*key));
    }
    mHotkeys = std::move(keys);
    return {};
}

Outcome BrowserModel::pip(const std::string& args) {
    Outcome out;
    if (args.empty() || args == "off") {
        // Closing succeeds and sends its event even when no window is open.
        mPip.reset();
        out.deliveries.push_back(event(E_NIMBREL_EVENT_PIP_OFF, 0));
        return out;
    }
    std::vector<std::string> f = splitFields(args);
    if (f.size() != 4) return refused("picture-in-picture text is not x^y^w^h or off");
    int32_t rect[4];
    for (size_t i = 0; i < 4; ++i) {
        auto value = parseInt32(f[i]);
        if (!value) return refused("picture-in-picture text is not x^y^w^h or off");
        rect[i] = *value;
    }
    mPip = Window{rect[0], rect[1], rect[2], rect[3]};
    // Passes on the text as it came, not one rebuilt from the numbers.
    out.deliveries.push_back(message(E_NIMBREL_EVENT_PIP_ON, args));
    return out;
}

Outcome BrowserModel::query(int32_t query) {
    Outcome out;
    switch (query) {
        case E_NIMBREL_QUERY_APPNAME:
            // Empty when no application runs, which is an answer and not an error.
            out.answer = mApp;
            return out;
        case E_NIMBREL_QUERY_STATE:
            out.answer = std::to_string(mState);
            return out;
        default:
            return refused("unknown query code " + std::to_string(query));
    }
}

}  // namespace nimbrel_sim
