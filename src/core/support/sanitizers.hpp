#pragma once
// KORVANE_ADDRESS_SANITIZER is defined in builds with AddressSanitizer, which reserves far
// more address space than it uses. GCC announces it with __SANITIZE_ADDRESS__; clang does not
// and answers __has_feature instead.

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_ADDRESS_SANITIZER 1
#endif
#endif
