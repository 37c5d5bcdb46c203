// The result tables in the installed C header, held against what the calls
// return with the reference service behind them: every result a case meets
// is in its table, and the case meets the one the table's words give.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "NimbrelClientInterface.h"

namespace nimbrel_e2e {
namespace {

// "// Results of NAME...:" opens a table, "//   N  words" are its rows.
std::map<std::string, std::set<int>> resultTables(const std::string& header) {
    std::ifstream file(header);
    std::map<std::string, std::set<int>> tables;
    const std::regex open(R"(^// Results of (?:the )?(\w+).*:$)");
    const std::regex row(R"(^//\s+(-?\d+)  \S)");
    const std::regex more(R"(^//\s{6,}\S)");
    std::string line, current;
    while (std::getline(file, line)) {
        std::smatch m;
        if (std::regex_match(line, m, open)) {
            current = m[1];
            tables[current];
        } else if (!current.empty() && std::regex_search(line, m, row)) {
            tables[current].insert(std::stoi(m[1]));
        } else if (!current.empty() && !std::regex_search(line, more)) {
            current.clear();
        }
    }
    return tables;
}

class HeaderResults : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        tables = resultTables(std::string(EXPORTED_API_DIR) + "/NimbrelClientInterface.h");
    }

    // The call's result is `expected`, and the table names it.
    void expectResult(const std::string& table, const std::string& what, int32_t actual,
                      int32_t expected) {
        EXPECT_EQ(actual, expected) << what;
        ASSERT_EQ(tables.count(table), 1u) << "no table of results for " << table;
        EXPECT_EQ(tables[table].count(expected), 1u)
            << what << ": " << expected << " is not in the table of " << table;
    }

    std::map<std::string, std::set<int>> tables;
};

TEST_F(HeaderResults, TheTablesSayWhatTheCallsReturn) {
    ASSERT_EQ(tables.size(), 4u)
        << "commands, IsServiceAvailable, LaunchBrowser, RegisterHotkeySet";
    auto sim = startSim();
    ASSERT_TRUE(sim);

    expectResult("Nimbrel_IsServiceAvailable", "published", Nimbrel_IsServiceAvailable(), 1);
    expectResult("commands", "a page loaded", Nimbrel_LoadPage("http://a.example/", 1), 0);
    expectResult("commands", "a null address", Nimbrel_LoadPage(nullptr, 1), 1);
    const std::string huge(1040385, 'a');
    expectResult("commands", "an address past one transaction", Nimbrel_LoadPage(huge.c_str(), 1),
                 1);
    // The service's refusals are not reported.
    const std::string long_(4097, 'a');
    expectResult("commands", "an address past the service's 4,096 bytes",
                 Nimbrel_LoadPage(long_.c_str(), 2), 0);
    expectResult("commands", "a slot never loaded", Nimbrel_UnloadPage(99), 0);
    for (int32_t slot = 2; slot <= 32; ++slot)
        ASSERT_EQ(Nimbrel_LoadPage("http://a.example/", slot), 0);
    expectResult("commands", "a 33rd slot", Nimbrel_LoadPage("http://a.example/", 33), 0);
    expectResult("commands", "a null answer buffer",
                 Nimbrel_SendQuery(E_NIMBREL_QUERY_STATE, 8, nullptr), 1);

    uint32_t keys[] = {415};
    expectResult("Nimbrel_RegisterHotkeySet", "no keys", Nimbrel_RegisterHotkeySet(0, nullptr), 0);
    expectResult("Nimbrel_RegisterHotkeySet", "keys promised, none given",
                 Nimbrel_RegisterHotkeySet(1, nullptr), 1);
    std::vector<uint32_t> many(300, 4000000000u);
    expectResult("Nimbrel_RegisterHotkeySet", "a list past 1024 bytes",
                 Nimbrel_RegisterHotkeySet(static_cast<int32_t>(many.size()), many.data()), 2);
    expectResult("Nimbrel_RegisterHotkeySet", "one key", Nimbrel_RegisterHotkeySet(1, keys), 0);
    // The service answers a hot key with 1; the function reports the sending.
    expectResult("commands", "a hot key", Nimbrel_SendKeyCode(0, 415, 0, 1), 0);

    char url[] = "http://app.example/";
    expectResult("Nimbrel_LaunchBrowser", "a null url",
                 Nimbrel_LaunchBrowser(0, 0, 0, 0, nullptr, 0), 10);
    expectResult("Nimbrel_LaunchBrowser", "launched", Nimbrel_LaunchBrowser(0, 0, 0, 0, url, 0), 0);
    expectResult("Nimbrel_LaunchBrowser", "FLINGO runs", Nimbrel_LaunchBrowser(0, 0, 0, 0, url, 0),
                 13);
    EXPECT_TRUE(sim->waitFor([](const std::string& l) {
        return l.find("error=\"32 slots are loaded") != std::string::npos;
    })) << sim->transcript();

    sim->kill(SIGKILL);
    ASSERT_TRUE(sim->wait().has_value());
    // At most the command that meets the death is lost, with 0 or -1.
    Nimbrel_ShowPage(1);
    expectResult("commands", "no service", Nimbrel_ShowPage(1), -1);
    expectResult("Nimbrel_IsServiceAvailable", "not published", Nimbrel_IsServiceAvailable(), 0);
    expectResult("Nimbrel_LaunchBrowser", "no service", Nimbrel_LaunchBrowser(0, 0, 0, 0, url, 0),
                 -1);
    expectResult("Nimbrel_RegisterHotkeySet", "no service", Nimbrel_RegisterHotkeySet(1, keys), -1);
}

}  // namespace
}  // namespace nimbrel_e2e
