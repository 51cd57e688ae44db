// Manual poisoning of pool memory under AddressSanitizer: free blocks and entries
// are poisoned so that a use after free inside a pool segment is still caught.
// Without the sanitizer the macros cost nothing.
#pragma once
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define WD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WD_ASAN 1
#endif
#endif

#ifdef WD_ASAN
#include <sanitizer/asan_interface.h>
#define WD_POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define WD_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
// A header in poisoned memory belongs to a block already freed.
#define WD_IS_POISONED(addr) (__asan_region_is_poisoned((void*)(addr), 4) != nullptr)
#else
#define WD_POISON(addr, size) ((void)(addr), (void)(size))
#define WD_UNPOISON(addr, size) ((void)(addr), (void)(size))
#define WD_IS_POISONED(addr) ((void)(addr), false)
#endif
