#pragma once
// A fixed-capacity array whose slots are not initialised. The per-sample layer lists
// hold up to 256 entries of which a sample uses a handful; a profile showed zero-filling
// them at 8% of the forward pass on 256 filled paths (16% with gradient fills). Every slot
// must be written before it is read.
#include <type_traits>

template <typename T, int N>
struct UninitializedArray {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "slots are written by plain assignment and never destroyed");
    union {
        T items[N];
    };
    UninitializedArray() {}
    T& operator[](int i) { return items[i]; }
    const T& operator[](int i) const { return items[i]; }
    T* data() { return items; }
    const T* data() const { return items; }
};
