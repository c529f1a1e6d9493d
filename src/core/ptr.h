#pragma once
// Non-owning pointer handle. Arrays and records reach pelmora as raw integer
// addresses (tensor storage, numpy buffers); `ptr<T>` carries such an address
// through the record constructors without ever owning or freeing the memory.
#include <cstddef>
#include <cstdint>

template <typename T>
struct ptr {
    T* p;

    ptr(T* p_) : p(p_) {}
    ptr(std::size_t address) : p(reinterpret_cast<T*>(address)) {}
    ptr(const ptr<T>& other) = default;
    ptr<T>& operator=(const ptr<T>& other) = default;

    T* get() const { return p; }
    T* operator->() const { return p; }
    std::size_t as_size_t() const { return reinterpret_cast<std::size_t>(p); }
};
