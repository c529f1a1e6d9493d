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

namespace atomic_detail {

// The lane slots of the n floats from `target` on when all of them lie in the calling
// thread's lane, else null: one look-up for a record's components instead of one each.
__attribute__((always_inline)) inline float* lane_slots(const float* target, size_t n) {
    const DerivativeLane* lane = tls_accumulation_mode.lane;
    if (lane == nullptr) {
        return nullptr;
    }
    const size_t offset = size_t(reinterpret_cast<uintptr_t>(target) - reinterpret_cast<uintptr_t>(lane->base));
    return offset < lane->bytes && lane->bytes - offset >= n * sizeof(float) ? lane->data + offset / 4 : nullptr;
}

// target[k] += source[k] in component order: straight into the lane when it holds them
// all, otherwise one atomic_add_ each (the same additions either way).
template <size_t N>
__attribute__((always_inline)) inline void add_in_order(float* target, const float (&source)[N]) {
    if (float* slot = lane_slots(target, N)) {
        for (size_t k = 0; k < N; k++) {
            slot[k] = slot[k] + source[k];
        }
        return;
    }
    for (size_t k = 0; k < N; k++) {
        atomic_add_(target[k], source[k]);
    }
}

}  // namespace atomic_detail

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(TVector4<T0>& target, const TVector4<T1>& source) {
    const float s[4] = {float(source.x), float(source.y), float(source.z), float(source.w)};
    atomic_detail::add_in_order(&target.x, s);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector2<T1>& source) {
    const float s[2] = {float(source.x), float(source.y)};
    atomic_detail::add_in_order(target, s);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector3<T1>& source) {
    const float s[3] = {float(source.x), float(source.y), float(source.z)};
    atomic_detail::add_in_order(target, s);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TVector4<T1>& source) {
    const float s[4] = {float(source.x), float(source.y), float(source.z), float(source.w)};
    atomic_detail::add_in_order(target, s);
}

// Relies on the row-major layout: entry (i, j) lands in target[3 * i + j].
template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(T0* target, const TMatrix3x3<T1>& source) {
    float s[9];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            s[3 * i + j] = float(source(i, j));
        }
    }
    atomic_detail::add_in_order(target, s);
}

template <typename T0, typename T1>
__attribute__((always_inline)) inline void atomic_add(TMatrix3x3<T0>& target, const TMatrix3x3<T1>& source) {
    atomic_add(&target.data[0][0], source);
}
