#pragma once
// What a test may measure in a sanitizer build.

namespace zyq::test {

// AddressSanitizer's shadow memory and its quarantine of freed blocks make a program's peak
// resident memory say nothing about what the program itself holds: memory bounds apply only
// without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsApply = false;
#else
inline constexpr bool kMemoryBoundsApply = true;
#endif

}  // namespace zyq::test
