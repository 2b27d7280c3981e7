// Asking for cache lines before they are needed. Bytes handed between threads sit in the other
// core's cache; a line asked for early travels while the caller works on something else.
//
// A line that is about to be written is best asked for with the intent to write, so that it
// arrives owned and the write does not have to ask the other core a second time. That takes
// the PREFETCHW instruction, which not every x86-64 processor has: it is used where the
// processor says it has it, else the line is asked for as for reading.
#pragma once

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace prefetch {

#if defined(__x86_64__) || defined(__i386__)
inline bool DetectWriteIntent() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & (1u << 8)) != 0;  // PREFETCHW
}
inline const bool kWriteIntent = DetectWriteIntent();
#endif

// Into the larger cache, for reading after a while (a few hundred other lines).
inline void ForLaterRead(const void* at) {
    __builtin_prefetch(at, 0, 2);
}

// For writing soon.
inline void ForWrite(const void* at) {
#if defined(__x86_64__) || defined(__i386__)
    if (kWriteIntent) {
        asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
        return;
    }
#endif
    __builtin_prefetch(at, 1, 3);
}

// Every line of [at, at + bytes).
inline void RangeForWrite(const void* at, std::size_t bytes) {
    const auto* p = static_cast<const char*>(at);
    for (std::size_t i = 0; i < bytes; i += 64) ForWrite(p + i);
}
inline void RangeForLaterRead(const void* at, std::size_t bytes) {
    const auto* p = static_cast<const char*>(at);
    for (std::size_t i = 0; i < bytes; i += 64) ForLaterRead(p + i);
}

}  // namespace prefetch
