#pragma once
// Lock-free float accumulation: the only way any code writes memory that another
// thread may write at the same time (derivative records, images, the weight image).
//
// The primitive is a compare-and-swap loop on the 32-bit pattern of the float.
// Comparing patterns rather than values matters: a NaN target never compares equal
// to itself as a float and would spin forever, while its pattern does. It also
// makes +0.0 and -0.0 distinct, so adding 0.0 to -0.0 rewrites the target as +0.0.
//
// Vector and matrix forms are a sequence of scalar additions in component order
// and are not atomic as a whole; nothing reads the targets while a pass runs.
// Float addition is not associative, so sums depend on thread interleaving in
// their last bits — unless the running block has a derivative lane or exclusive
// writes installed (core/accumulation.h), which makes the order fixed: a target in
// the lane's range is added into the lane, any other target of an exclusive block
// with a plain addition.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/accumulation.h"
#include "core/matrix.h"
#include "core/vector.h"

namespace atomic_detail {

// The compare-and-swap loop, kept out of line so that the lane and exclusive paths
// inline into every caller. Hidden: a default-visibility function of the module is
// called through the PLT (the whole addition was such a call per derivative).
__attribute__((noinline, visibility("hidden"))) inline float shared_add(float& target, float source) {
    // GCC's __atomic builtins operate on any naturally aligned 32-bit object; the
    // integer view of the float's storage is what the swap compares.
    uint32_t* word = reinterpret_cast<uint32_t*>(&target);
    for (;;) {
        // A stale read here only makes the swap fail and the loop retry.
        uint32_t old_bits = __atomic_load_n(word, __ATOMIC_RELAXED);
        float old_val;
        std::memcpy(&old_val, &old_bits, sizeof(float));
        float new_val = old_val + source;
        uint32_t new_bits;
        std::memcpy(&new_bits, &new_val, sizeof(float));
        if (__atomic_compare_exchange_n(word, &old_bits, new_bits, /*weak=*/false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return old_val;
        }
    }
}

}  // namespace atomic_detail

// Atomically target += source. Returns the value target held just before the
// successful swap. This and the forms below are always inlined: GCC left the wrappers out
// of line, each a call through the PLT per derivative.
template <typename T0, typename T1>
__attribute__((always_inline)) inline T0 atomic_add_(T0& target, T1 source) {
    static_assert(std::is_same<T0, float>::value, "atomic_add_ works on 32-bit floats");
    static_assert(sizeof(float) == sizeof(uint32_t), "float must be 32 bits");
    const AccumulationMode mode = tls_accumulation_mode;
    if (mode.lane != nullptr) {
        const size_t offset = size_t(reinterpret_cast<uintptr_t>(&target) - reinterpret_cast<uintptr_t>(mode.lane->base));
        if (offset < mode.lane->bytes) {
            float& slot = mode.lane->data[offset / 4];
            const float old_val = slot;
            slot = old_val + float(source);
            return old_val;
        }
    }
    if (mode.exclusive) {
        const float old_val = target;
        target = old_val + float(source);
        return old_val;
    }
    return atomic_detail::shared_add(target, float(source));
}

template <typename T0, typename T1, std::enable_if_t<std::is_floating_point<T0>::value, int> = 0>
__attribute__((always_inline)) inline T0 atomic_add(T0& target, T1 source) {
    return atomic_add_(target, source);
}

template <typename T0, typename T1, std::enable_if_t<std::is_arithmetic<T1>::value, int> = 0>
__attribute__((always_inline)) inline T0 atomic_add(T0* target, T1 source) {
    return atomic_add(*target, source);
}

// Returns the previous value of target (per component, each read at its own swap).
template <typename T0, typename T1>
__attribute__((always_inline)) inline TVector2<T0> atomic_add(TVector2<T0>& target, const TVector2<T1>& source) {
    T0 old_x = atomic_add_(target.x, source.x);
    T0 old_y = atomic_add_(target.y, source.y);
    return TVector2<T0>(old_x, old_y);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(TVector4<T0>& target, const TVector4<T1>& source) {
    atomic_add_(target.x, source.x);
    atomic_add_(target.y, source.y);
    atomic_add_(target.z, source.z);
    atomic_add_(target.w, source.w);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector2<T1>& source) {
    atomic_add_(target[0], source.x);
    atomic_add_(target[1], source.y);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector3<T1>& source) {
    atomic_add_(target[0], source.x);
    atomic_add_(target[1], source.y);
    atomic_add_(target[2], source.z);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector4<T1>& source) {
    atomic_add_(target[0], source.x);
    atomic_add_(target[1], source.y);
    atomic_add_(target[2], source.z);
    atomic_add_(target[3], source.w);
}

// Relies on the row-major layout: entry (i, j) lands in target[3 * i + j].
template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TMatrix3x3<T1>& source) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            atomic_add_(target[3 * i + j], source(i, j));
        }
    }
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(TMatrix3x3<T0>& target, const TMatrix3x3<T1>& source) {
    atomic_add(&target.data[0][0], source);
}
