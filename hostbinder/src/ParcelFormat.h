// The byte layout of parcel data, shared by Parcel and by the hub's plain
// writer and reader (the hub has no Parcel): every item padded to 4 bytes, a
// String16 as its length in units, the units and a NUL unit, an interface
// token as a header word and the descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostbinder::parcel_format {

// The header word of an interface token; the value is fixed on this host.
constexpr int32_t kInterfaceTokenHeader = 0x100;

constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Bytes a String16 of `units` units takes after its length word.
constexpr size_t string16Bytes(size_t units) { return pad4((units + 1) * sizeof(char16_t)); }

}  // namespace hostbinder::parcel_format
