/*
 * Turns the text of a callgrind_annotate listing into counts: a totals line sets the program's
 * total, and lines naming the wanted function add to a sum.
 */
#include "Callgrind.h"

#include <cctype>
#include <charconv>
#include <sstream>

namespace nimbrel_bench {

long callgrindCount(const std::string& line) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) return -1;
    // Digits grouped by commas, as callgrind_annotate prints them.
    std::string digits;
    for (; at < line.size(); ++at) {
        char c = line[at];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits += c;
        } else if (c != ',') {
            break;
        }
    }
    long value = -1;
    // Without leading digits the string is empty, and a number too large for long is out of range;
    // from_chars reports both as errors, giving -1.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return value;
}

CallgrindCounts parseCallgrindAnnotate(const std::string& listing, const std::string& function) {
    CallgrindCounts counts;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("PROGRAM TOTALS") != std::string::npos) {
            counts.total = callgrindCount(line);
        } else if (line.find(function) != std::string::npos) {
            long n = callgrindCount(line);
            // Lines without a count return -1, which would lower the sum.
            if (n > 0) counts.function += n;
        }
    }
    return counts;
}

}  // namespace nimbrel_bench
