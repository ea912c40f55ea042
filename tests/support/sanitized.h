// Whether the tests run in the sanitizer build, and how far its bounds stretch. AddressSanitizer
// makes every allocation larger (red zones, a quarantine of freed blocks) and the unoptimised
// code slower; a bound on time or memory that holds in the normal build is multiplied by
// kSanitizerStretch there, so the test still catches growth without limit or a quadratic
// slowdown, which stay orders of magnitude past it.
#pragma once

namespace kel::test {

#if defined(KEL_SANITIZED)
inline constexpr bool kSanitized = true;
inline constexpr int kSanitizerStretch = 4;
#else
inline constexpr bool kSanitized = false;
inline constexpr int kSanitizerStretch = 1;
#endif

}  // namespace kel::test
