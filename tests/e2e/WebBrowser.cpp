/*
 * Starts ChromeDriver, has it open a headless Chromium session, and turns page loads and scripts
 * into HTTP requests to the driver on the loopback address. The order matters: the driver's output
 * gives the port, the port lets the session be created, and later requests carry that session's id
 * in their path. Everything after startup goes through one request helper, which folds each kind
 * of failure into an empty optional.
 */
#include "WebBrowser.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "ViewFixture.h"

namespace nimbrel_e2e {

using nlohmann::json;

namespace {

// An empty setting counts as unset. One that names something not executable gives "" and does not
// fall back to PATH, so a mistyped setting shows up.
std::string program(const char* setting, const char* name) {
    const char* set = std::getenv(setting);
    if (set != nullptr && *set != '\0') return ::access(set, X_OK) == 0 ? set : "";
    return findOnPath(name);
}

}  // namespace

std::unique_ptr<WebBrowser> WebBrowser::start(std::string* why) {
    std::string chromium = program("NIMBREL_CHROMIUM", "chromium");
    std::string driver = program("NIMBREL_CHROMEDRIVER", "chromedriver");
    if (chromium.empty() || driver.empty()) {
        *why = "no Chromium with ChromeDriver here (set NIMBREL_CHROMIUM and NIMBREL_CHROMEDRIVER, "
               "or install Debian's chromium and chromium-driver: ./run.sh test does)";
        return nullptr;
    }
    std::unique_ptr<WebBrowser> browser(new WebBrowser());
    // Port 0 lets the driver pick a free port, so parallel runs do not collide; its start line
    // then tells which.
    browser->mDriver = ToolProcess::start(driver, {"--port=0"});
    static const std::regex started(R"(started successfully on port (\d+))");
    std::smatch m;
    bool up = browser->mDriver && browser->mDriver->waitFor(
                                      [&](const std::string& line) {
                                          return std::regex_search(line, m, started);
                                      },
                                      30000ms);
    if (!up) {
        *why = "ChromeDriver did not start: " +
               (browser->mDriver ? browser->mDriver->transcript() : std::string("no process"));
        return nullptr;
    }
    browser->mPort = std::stoi(m[1]);

    // A fresh profile and no traffic of its own: the page is all it loads.
    json args = {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1600,1000",
                 "--user-data-dir=" + browser->mProfile.path()};
    // Chromium will not start as root with its sandbox; other users keep it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    json capabilities = {
        {"capabilities",
         {{"alwaysMatch", {{"goog:chromeOptions", {{"binary", chromium}, {"args", args}}}}}}}};
    auto session = browser->command("POST", "/session", capabilities);
    if (!session || !(*session).contains("sessionId")) {
        *why = "Chromium did not start under ChromeDriver: " +
               (session ? session->dump() : std::string("no answer"));
        // Dropping the browser here still stops the driver through the destructor, which skips the
        // DELETE because mSession is empty.
        return nullptr;
    }
    browser->mSession = (*session)["sessionId"].get<std::string>();
    return browser;
}

// The session ends first because the DELETE needs a running driver. mProfile is destroyed after
// this body, once the driver has been waited for.
WebBrowser::~WebBrowser() {
    if (!mSession.empty()) command("DELETE", "/session/" + mSession, json::object());
    if (mDriver) {
        mDriver->kill(SIGTERM);
        mDriver->wait();
    }
}

std::optional<json> WebBrowser::command(const std::string& method, const std::string& path,
                                        const json& body) {
    httplib::Client client("127.0.0.1", mPort);
    // Starting Chromium on a loaded machine takes a while.
    client.set_read_timeout(60, 0);
    httplib::Result res = method == "DELETE" ? client.Delete(path.c_str())
                                             : client.Post(path.c_str(), body.dump(), "application/json");
    if (!res || res->status != 200) return std::nullopt;
    // With exceptions turned off, a body that is not JSON comes back as discarded instead of
    // throwing.
    json answer = json::parse(res->body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value")) return std::nullopt;
    return answer["value"];
}

bool WebBrowser::open(const std::string& url) {
    // A successful load answers with a JSON null, which still counts as a value; only a failed
    // command is empty.
    return command("POST", "/session/" + mSession + "/url", {{"url", url}}).has_value();
}

// A script that returns nothing gives JSON null, while one that throws gets an error status and so
// gives nullopt.
std::optional<json> WebBrowser::run(const std::string& script) {
    return command("POST", "/session/" + mSession + "/execute/sync",
                   {{"script", script}, {"args", json::array()}});
}

}  // namespace nimbrel_e2e
