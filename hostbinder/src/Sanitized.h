// Whether this build runs under AddressSanitizer or ThreadSanitizer, as GCC
// (__SANITIZE_*__) and clang (__has_feature) each say it: processes are
// larger and slower, and threads need bigger stacks.
#pragma once

namespace hostbinder {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace hostbinder
