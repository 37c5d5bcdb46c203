// Debian's headless Chromium driven through ChromeDriver's WebDriver
// interface, so a test can open a page, wait on what its scripts drew, and
// act in it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "MultiProcess.h"
#include "ToolProcess.h"

namespace nimbrel_e2e {

class WebBrowser {
public:
    // Chromium and ChromeDriver are NIMBREL_CHROMIUM and NIMBREL_CHROMEDRIVER,
    // else chromium and chromedriver on PATH. Null, with the reason, when
    // they are not there or will not start.
    static std::unique_ptr<WebBrowser> start(std::string* why);
    ~WebBrowser();  // ends the session (and so Chromium), then the driver
    WebBrowser(const WebBrowser&) = delete;
    WebBrowser& operator=(const WebBrowser&) = delete;

    bool open(const std::string& url);
    // Runs `script`, a function body, in the page; what it returns, as JSON.
    std::optional<nlohmann::json> run(const std::string& script);

private:
    WebBrowser() = default;
    std::optional<nlohmann::json> command(const std::string& method, const std::string& path,
                                          const nlohmann::json& body);

    nimbrel_test::TempDir mProfile;
    std::unique_ptr<ToolProcess> mDriver;
    int mPort = 0;
    std::string mSession;
};

}  // namespace nimbrel_e2e
