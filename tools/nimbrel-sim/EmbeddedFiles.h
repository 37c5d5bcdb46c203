// The view's page files, compiled into the binary (cmake/EmbedFiles.cmake).
#ifndef NIMBREL_SIM_EMBEDDEDFILES_H
#define NIMBREL_SIM_EMBEDDEDFILES_H

#include <cstddef>

namespace nimbrel_sim {

struct EmbeddedFile {
    const char* name;  // base name, e.g. "view.js"; null ends the table
    const unsigned char* data;
    size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];

}  // namespace nimbrel_sim

#endif
