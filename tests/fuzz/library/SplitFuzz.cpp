// Fuzz target: split() on arbitrary texts and delimiters. Joining the pieces
// again gives the text back, less one trailing delimiter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "NimbrelClientInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nimbrel_fuzz::quietOnce("fuzz_split");
    nimbrel_fuzz::countInput();
    if (size < 1) return 0;
    const char delim = static_cast<char>(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> pieces{"kept"};
    split(text, delim, pieces);
    if (pieces.empty() || pieces[0] != "kept") __builtin_trap();  // appends, never clears
    std::string joined;
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (pieces[i].find(delim) != std::string::npos) __builtin_trap();
        if (i > 1) joined += delim;
        joined += pieces[i];
    }
    std::string expected = text;
    if (!expected.empty() && expected.back() == delim) expected.pop_back();
    if (text.empty() ? pieces.size() != 1 : joined != expected) __builtin_trap();
    return 0;
}
