/*
 * Turns a status number into the name of its constant, and statusText builds on statusName by
 * adding the number in brackets. The two share the prefix "status " as the mark of a number
 * without a name, so the fallback's wording and the test in statusText must change together.
 */
#include "StatusNames.h"

#include <utils/Errors.h>

namespace nimbrel_tools {

std::string statusName(int32_t status) {
    switch (status) {
        case android::NO_ERROR: return "NO_ERROR";
        case android::UNKNOWN_ERROR: return "UNKNOWN_ERROR";
        case android::NO_MEMORY: return "NO_MEMORY";
        case android::INVALID_OPERATION: return "INVALID_OPERATION";
        case android::BAD_VALUE: return "BAD_VALUE";
        case android::BAD_TYPE: return "BAD_TYPE";
        case android::NAME_NOT_FOUND: return "NAME_NOT_FOUND";
        case android::PERMISSION_DENIED: return "PERMISSION_DENIED";
        case android::NO_INIT: return "NO_INIT";
        case android::ALREADY_EXISTS: return "ALREADY_EXISTS";
        case android::DEAD_OBJECT: return "DEAD_OBJECT";
        case android::FAILED_TRANSACTION: return "FAILED_TRANSACTION";
        case android::BAD_INDEX: return "BAD_INDEX";
        case android::NOT_ENOUGH_DATA: return "NOT_ENOUGH_DATA";
        case android::WOULD_BLOCK: return "WOULD_BLOCK";
        case android::TIMED_OUT: return "TIMED_OUT";
        case android::UNKNOWN_TRANSACTION: return "UNKNOWN_TRANSACTION";
        case android::FDS_NOT_ALLOWED: return "FDS_NOT_ALLOWED";
        case android::UNEXPECTED_NULL: return "UNEXPECTED_NULL";
        // 7 becomes "status 7", which statusText hands on unchanged, not as "status 7 (7)".
        default: return "status " + std::to_string(status);
    }
}

std::string statusText(int32_t status) {
    // Position 0 makes rfind a test of the prefix alone.
    std::string name = statusName(status);
    // A number off the list already says itself.
    if (name.rfind("status ", 0) == 0) return name;
    return name + " (" + std::to_string(status) + ")";
}

}  // namespace nimbrel_tools
