// The project's version, for every tool's --version.
#ifndef NIMBREL_TOOLS_VERSION_H
#define NIMBREL_TOOLS_VERSION_H

#include <string>

// The build defines it from the project's version; a unit compiled outside
// the build (the platform check) still compiles.
#ifndef NIMBREL_VERSION
#define NIMBREL_VERSION "unknown"
#endif

namespace nimbrel_tools {

// What --version prints: "TOOL (libNimbrel) 1.0.0", the form help2man reads.
inline std::string versionText(const std::string& tool) {
    return tool + " (libNimbrel) " NIMBREL_VERSION "\n";
}

}  // namespace nimbrel_tools

#endif
