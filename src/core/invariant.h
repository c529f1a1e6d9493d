#pragma once
// Internal invariants. A failed assertion is a bug in pelmora, never a consequence
// of caller data (caller data is checked at the entry points and raises
// std::runtime_error). The report names the condition, where it failed and the
// enclosing function's signature, then aborts.
#include <cstdio>
#include <cstdlib>

namespace pelmora_detail {
[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line,
                                          const char* function) {
    std::fprintf(stderr, "pelmora: assertion \"%s\" failed at %s:%d in %s\n", condition, file, line,
                 function);
    std::fflush(stderr);
    std::abort();
}
}  // namespace pelmora_detail

#define PELMORA_ASSERT(cond)                                                                   \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            ::pelmora_detail::assertion_failed(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__); \
        }                                                                                      \
    } while (0)
