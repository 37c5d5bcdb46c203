// Shared pieces of the library's fuzz targets.
//
// Input of the stub targets: [code][flags][parcel data...]. Raw bytes cannot
// forge binder objects, so flag bit 0 appends a real local binder after the
// data, where a request of the entry interface carries its callback object.
#pragma once

#include <binder/Parcel.h>

#include <cstddef>
#include <cstdint>

namespace nimbrel_fuzz {

constexpr uint8_t kWithBinder = 1;

// Silences the stubs' diagnostic lines (they go to standard output) and
// prints at exit how many inputs ran, on standard error.
void quietOnce(const char* target);
void countInput();

// Builds the request parcel of a stub input; false when the input is too short.
bool requestOf(const uint8_t* data, size_t size, android::Parcel* request, uint32_t* code,
               const android::sp<android::IBinder>& binder);

}  // namespace nimbrel_fuzz
