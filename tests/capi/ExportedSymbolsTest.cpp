// libNimbrel.so exports its public surface and nothing else.
//
// The rule, applied to every defined symbol of the dynamic symbol table:
//  - the C functions and the data s_RecursiveLock by their plain names;
//  - Nimbrel_SendMouseCode only under its C++ name (six unsigned int, one int);
//  - the free functions getNimbrelClientStatusString, debugPrintf and split,
//    each with any parameter list;
//  - for each public class: its members (nested classes included), its
//    vtable, VTT, typeinfo, typeinfo name and thunks;
//  - compiler-generated extras: weak symbols (templates and inline functions
//    instantiated in our code) that belong to the std, __gnu_cxx or android
//    namespaces, which the toolchain exports for one definition across
//    objects. A strong symbol there would be a copy of the framework and fails.
//  - the linker's own _init, _fini, _edata, _end and __bss_start, and the
//    sanitizer's "__odr_asan." twin of an exported global, judged as that global.
// Anything else is a leak of an internal name. Conversely every listed item
// must be there, and the classes with virtual members with their vtable and
// typeinfo, so that callers can derive from them.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MultiProcess.h"

#ifndef NIMBREL_LIBRARY_PATH
#error "NIMBREL_LIBRARY_PATH must name libNimbrel.so"
#endif
#ifndef NIMBREL_NM
#error "NIMBREL_NM must name the nm tool"
#endif

namespace {

using nimbrel_test::Peer;

struct Symbol {
    char type;
    std::string mangled;
    std::string name;  // demangled
};

std::string demangle(const std::string& mangled) {
    int status = 0;
    char* text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return mangled;
    std::string result(text);
    std::free(text);
    // ABI tags ("[abi:cxx11]") mark the string type of a result, not its owner.
    for (size_t tag; (tag = result.find("[abi:")) != std::string::npos;) {
        result.erase(tag, result.find(']', tag) + 1 - tag);
    }
    return result;
}

std::vector<Symbol> dynamicSymbols() {
    Peer nm = Peer::exec(NIMBREL_NM, {"-D", "--defined-only", NIMBREL_LIBRARY_PATH});
    EXPECT_TRUE(nm.exitedWith(0)) << "nm failed on " << NIMBREL_LIBRARY_PATH;
    std::vector<Symbol> symbols;
    std::istringstream lines(nm.output());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, mangled;
        if (!(fields >> address >> type >> mangled) || type.size() != 1) continue;
        // Versioned names carry "@VERSION"; the interface is the bare name.
        mangled = mangled.substr(0, mangled.find('@'));
        // AddressSanitizer adds an ODR indicator beside each exported global.
        const std::string odr = "__odr_asan.";
        if (mangled.compare(0, odr.size(), odr) == 0) mangled.erase(0, odr.size());
        symbols.push_back({type[0], mangled, demangle(mangled)});
    }
    return symbols;
}

const std::set<std::string> kCFunctions = {
    "Nimbrel_ReInit",           "Nimbrel_IsServiceAvailable", "Nimbrel_RegisterOnReceiveEvent",
    "Nimbrel_RegisterOnReceiveMessage", "Nimbrel_SendKeyCode", "Nimbrel_LoadPage",
    "Nimbrel_UnloadPage",       "Nimbrel_ShowPage",           "Nimbrel_HidePage",
    "Nimbrel_SetBrowserEnabled", "Nimbrel_SetBrowserUrl",     "Nimbrel_SendMessage",
    "Nimbrel_SendCommand",      "Nimbrel_SendQuery",          "Nimbrel_LaunchBrowser",
    "Nimbrel_ExitBrowser",      "Nimbrel_ChangeStateTo",      "Nimbrel_RegisterHotkeySet",
};
const char kMouseCode[] = "_Z21Nimbrel_SendMouseCodejjjjjji";
const std::set<std::string> kData = {"s_RecursiveLock"};
const std::vector<std::string> kFreeFunctions = {"getNimbrelClientStatusString", "debugPrintf",
                                                 "split"};
// Class, and whether it has virtual members.
const std::map<std::string, bool> kClasses = {
    {"NimbrelClient", true},   {"NimbrelListener", true}, {"INimbrelService", true},
    {"BpNimbrelService", true}, {"BnNimbrelService", true}, {"INimbrel", true},
    {"BpNimbrel", true},       {"BnNimbrel", true},       {"INimbrelClient", true},
    {"BpNimbrelClient", true}, {"BnNimbrelClient", true}, {"RecursiveMutex", false},
};
const std::set<std::string> kLinkerSymbols = {"_init", "_fini", "_edata", "_end", "__bss_start"};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "vtable for X" and the like name X; thunks name a member of X.
std::string withoutSpecialPrefix(const std::string& name) {
    for (const char* prefix : {"vtable for ", "VTT for ", "typeinfo for ", "typeinfo name for ",
                               "guard variable for ", "non-virtual thunk to ",
                               "virtual thunk to ", "covariant return thunk to "}) {
        if (startsWith(name, prefix)) return name.substr(std::string(prefix).size());
    }
    return name;
}

// The qualified name of a function or object, without a leading return type
// ("void std::vector<...>::push_back(...)" gives "std::vector<...>::push_back").
std::string qualifiedName(const std::string& name) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0) return name.substr(start, i - start);
        else if (c == ' ' && depth == 0) start = i + 1;
    }
    return name.substr(start);
}

bool belongsToClass(const std::string& name, const std::string& cls) {
    const std::string entity = withoutSpecialPrefix(name);
    if (entity == cls) return true;  // vtable, typeinfo, ...
    if (startsWith(name, "construction vtable for ")) {
        const std::string suffix = "-in-" + cls;
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return startsWith(qualifiedName(entity), cls + "::");
}

bool isFreeFunction(const std::string& name) {
    for (const auto& fn : kFreeFunctions) {
        if (qualifiedName(name) == fn) return true;
    }
    return false;
}

bool isWeak(char type) { return type == 'W' || type == 'V' || type == 'u'; }

bool isFrameworkExtra(const Symbol& s) {
    if (!isWeak(s.type)) return false;
    const std::string entity = qualifiedName(withoutSpecialPrefix(s.name));
    for (const char* ns : {"std::", "__gnu_cxx::", "android::"}) {
        if (startsWith(entity, ns)) return true;
    }
    return false;
}

// The listed item that a symbol stands for, or empty when it stands for none.
std::string classify(const Symbol& s) {
    if (kCFunctions.count(s.mangled)) return s.mangled;
    if (s.mangled == kMouseCode) return "Nimbrel_SendMouseCode";
    if (kData.count(s.mangled)) return s.mangled;
    if (kLinkerSymbols.count(s.mangled)) return "(linker)";
    if (isFreeFunction(s.name)) return qualifiedName(s.name);
    for (const auto& [cls, polymorphic] : kClasses) {
        if (belongsToClass(s.name, cls)) return cls;
    }
    if (isFrameworkExtra(s)) return "(framework template)";
    return "";
}

TEST(ExportedSymbols, NothingBeyondThePublicSurfaceIsExported) {
    std::vector<Symbol> symbols = dynamicSymbols();
    ASSERT_FALSE(symbols.empty());
    std::string leaks;
    for (const Symbol& s : symbols) {
        if (classify(s).empty()) leaks += std::string(1, s.type) + " " + s.name + "\n";
    }
    EXPECT_EQ(leaks, "") << "internal names exported from libNimbrel.so";
}

TEST(ExportedSymbols, EveryListedFunctionClassAndDatumIsExported) {
    std::vector<Symbol> symbols = dynamicSymbols();
    std::map<std::string, std::set<char>> found;  // mangled name -> types
    std::set<std::string> items;
    for (const Symbol& s : symbols) {
        found[s.mangled].insert(s.type);
        items.insert(classify(s));
    }
    for (const auto& fn : kCFunctions) {
        EXPECT_TRUE(found[fn].count('T')) << fn << " is not exported as a function";
    }
    EXPECT_TRUE(found[kMouseCode].count('T')) << "Nimbrel_SendMouseCode keeps its C++ name";
    EXPECT_FALSE(found.count("Nimbrel_SendMouseCode")) << "Nimbrel_SendMouseCode has no C name";
    EXPECT_TRUE(found["s_RecursiveLock"].count('B') || found["s_RecursiveLock"].count('D'))
        << "s_RecursiveLock is not exported as data";
    for (const auto& fn : kFreeFunctions) {
        EXPECT_TRUE(items.count(fn)) << fn << " is not exported";
    }

    std::set<std::string> named;
    for (const Symbol& s : symbols) named.insert(s.name);
    for (const auto& [cls, polymorphic] : kClasses) {
        EXPECT_TRUE(items.count(cls)) << "no member of " << cls << " is exported";
        if (polymorphic) {
            EXPECT_TRUE(named.count("vtable for " + cls)) << cls << " has no exported vtable";
            EXPECT_TRUE(named.count("typeinfo for " + cls)) << cls << " has no exported typeinfo";
        }
    }
}

// The rule itself, on names of the kinds the toolchain produces.
TEST(ExportedSymbols, ClassifiesNamesByTheirOwner) {
    struct Case {
        Symbol symbol;
        std::string item;
    };
    const std::vector<Case> cases = {
        {{'T', "", "INimbrel::asInterface(android::sp<android::IBinder> const&)"}, "INimbrel"},
        {{'V', "", "vtable for INimbrel"}, "INimbrel"},
        {{'V', "", "vtable for INimbrelClient"}, "INimbrelClient"},
        {{'T', "", "non-virtual thunk to NimbrelClient::~NimbrelClient()"}, "NimbrelClient"},
        {{'T', "", "NimbrelClient::DeathNotifier::binderDied(android::wp<android::IBinder> const&)"},
         "NimbrelClient"},
        {{'T', "", "RecursiveMutex::RecursiveAutoLock::~RecursiveAutoLock()"}, "RecursiveMutex"},
        {{'T', "", "split(std::__cxx11::basic_string<char, std::char_traits<char>, "
                   "std::allocator<char> > const&, char, std::vector<std::__cxx11::basic_string<"
                   "char, std::char_traits<char>, std::allocator<char> > >&)"},
         "split"},
        {{'W', "", "void std::vector<int, std::allocator<int> >::_M_realloc_insert<int>(int&&)"},
         "(framework template)"},
        {{'W', "", "android::BnInterface<INimbrel>::queryLocalInterface(android::String16 const&)"},
         "(framework template)"},
        {{'T', "", "android::Parcel::writeInt32(int)"}, ""},
        {{'T', "", "(anonymous namespace)::NimbrelClientListener::onReceiveEvent(int, int)"}, ""},
        {{'V', "", "vtable for NimbrelClientListener"}, ""},
        {{'T', "", "splitter(char)"}, ""},
        {{'B', "pNimbrel", "pNimbrel"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.symbol), c.item) << c.symbol.name;
    }
}

}  // namespace
