// The one export macro of libNimbrel: everything else stays hidden.
#ifndef NIMBREL_EXPORT_H
#define NIMBREL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define NIMBREL_EXPORT __attribute__((visibility("default")))
#else
#define NIMBREL_EXPORT
#endif

#endif
