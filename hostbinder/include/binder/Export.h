// Visibility of the host binder's public surface. The project builds with
// hidden symbols by default; these classes are shared with every process.
#pragma once

#define HOSTBINDER_EXPORT __attribute__((visibility("default")))
