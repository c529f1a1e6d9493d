#pragma once
// Small fixed-size vectors and the scalar helpers every other header uses.
//
// Design rules:
//  - Plain trivially copyable value types with public fields; all functions inline.
//  - Nothing checks its inputs: a zero vector normalised, a division by zero and
//    similar cases produce the IEEE non-finite values and the callers decide.
//  - Mixed-type arithmetic follows the usual C++ promotions of the element types,
//    so a double scalar times a float vector is a double vector. That is deliberate:
//    a few derivative paths carry double intermediates. Converting between vector
//    element types is explicit (TVector2<float>(v)) except for `+=`/`-=`, which
//    round the sum back into the target's element type.
//  - `isfinite` is overloaded here only for vectors. Scalar code should call
//    std::isfinite explicitly: a global scalar overload would collide with the one
//    <math.h> injects into the global namespace.
//  - `min`/`max`/`clamp` live in the global namespace. Never add
//    `using namespace std;` next to them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>

// ---------------------------------------------------------------------------
// Scalar helpers
// ---------------------------------------------------------------------------

template <typename T>
inline T square(const T& x) {
    return x * x;
}

template <typename T>
inline T cubic(const T& x) {
    return x * x * x;
}

// A NaN v fails both comparisons and is returned unchanged.
template <typename T>
inline T clamp(const T& v, const T& lo, const T& hi) {
    if (v < lo) {
        return lo;
    } else if (v > hi) {
        return hi;
    } else {
        return v;
    }
}

// The second argument wins ties and NaN comparisons.
template <typename T>
inline T min(const T& a, const T& b) {
    return a < b ? a : b;
}

template <typename T>
inline T max(const T& a, const T& b) {
    return a > b ? a : b;
}

template <typename T>
inline void swap_(T& a, T& b) {
    T tmp = a;
    a = b;
    b = tmp;
}

// Ceiling division for positive x and y.
template <typename T>
inline T idiv_ceil(const T& x, const T& y) {
    return (x + y - 1) / y;
}

// Spreads the low 10 bits of x to the even bit positions (bit k -> bit 2k): one
// coordinate of a 2D Morton code. Each step halves the group size: groups of 8
// bits 8 apart, then 4 bits 4 apart, 2 bits 2 apart and single bits 1 apart.
inline uint32_t expand_bits(uint32_t x) {
    x &= 0x000003ffu;
    x = (x | (x << 8)) & 0x00ff00ffu;
    x = (x | (x << 4)) & 0x0f0f0f0fu;
    x = (x | (x << 2)) & 0x33333333u;
    x = (x | (x << 1)) & 0x55555555u;
    return x;
}

template <typename T>
inline T infinity() {
    return std::numeric_limits<T>::infinity();
}

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

template <typename T>
struct TVector2 {
    T x = T(0);
    T y = T(0);

    TVector2() = default;
    TVector2(T x_, T y_) : x(x_), y(y_) {}
    // Converts each value, e.g. a float vector from ints or an unsigned vector from floats.
    template <typename T2, typename = std::enable_if_t<std::is_arithmetic<T2>::value>>
    TVector2(T2 x_, T2 y_) : x(T(x_)), y(T(y_)) {}
    template <typename T2>
    explicit TVector2(const TVector2<T2>& v) : x(T(v.x)), y(T(v.y)) {}

    T& operator[](int i) { return i == 0 ? x : y; }
    const T& operator[](int i) const { return i == 0 ? x : y; }
};

template <typename T>
struct TVector3 {
    T x = T(0);
    T y = T(0);
    T z = T(0);

    TVector3() = default;
    TVector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    template <typename T2, typename = std::enable_if_t<std::is_arithmetic<T2>::value>>
    TVector3(T2 x_, T2 y_, T2 z_) : x(T(x_)), y(T(y_)), z(T(z_)) {}
    template <typename T2>
    explicit TVector3(const TVector3<T2>& v) : x(T(v.x)), y(T(v.y)), z(T(v.z)) {}

    T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

template <typename T>
struct TVector4 {
    T x = T(0);
    T y = T(0);
    T z = T(0);
    T w = T(0);

    TVector4() = default;
    TVector4(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}
    template <typename T2, typename = std::enable_if_t<std::is_arithmetic<T2>::value>>
    TVector4(T2 x_, T2 y_, T2 z_, T2 w_) : x(T(x_)), y(T(y_)), z(T(z_)), w(T(w_)) {}
    template <typename T2>
    explicit TVector4(const TVector4<T2>& v) : x(T(v.x)), y(T(v.y)), z(T(v.z)), w(T(v.w)) {}

    T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
    const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
};

using Vector2f = TVector2<float>;
using Vector2i = TVector2<int>;
using Vector3f = TVector3<float>;
using Vector4f = TVector4<float>;

static_assert(std::is_trivially_copyable<Vector2f>::value, "vectors are copied as raw bytes");
static_assert(std::is_trivially_copyable<Vector4f>::value, "vectors are copied as raw bytes");
static_assert(sizeof(Vector2f) == 2 * sizeof(float), "vectors alias float arrays");
static_assert(sizeof(Vector4f) == 4 * sizeof(float), "vectors alias float arrays");

template <typename T>
using EnableIfScalar = std::enable_if_t<std::is_arithmetic<T>::value, int>;

// ---------------------------------------------------------------------------
// TVector2 operators
// ---------------------------------------------------------------------------

template <typename T0, typename T1>
inline auto operator+(const TVector2<T0>& a, const TVector2<T1>& b) -> TVector2<decltype(a.x + b.x)> {
    return TVector2<decltype(a.x + b.x)>(a.x + b.x, a.y + b.y);
}

template <typename T0, typename T1>
inline auto operator-(const TVector2<T0>& a, const TVector2<T1>& b) -> TVector2<decltype(a.x - b.x)> {
    return TVector2<decltype(a.x - b.x)>(a.x - b.x, a.y - b.y);
}

template <typename T0, typename S, EnableIfScalar<S> = 0>
inline auto operator+(const TVector2<T0>& a, S s) -> TVector2<decltype(a.x + s)> {
    return TVector2<decltype(a.x + s)>(a.x + s, a.y + s);
}

template <typename S, typename T1, EnableIfScalar<S> = 0>
inline auto operator+(S s, const TVector2<T1>& a) -> TVector2<decltype(s + a.x)> {
    return TVector2<decltype(s + a.x)>(s + a.x, s + a.y);
}

template <typename T0, typename S, EnableIfScalar<S> = 0>
inline auto operator-(const TVector2<T0>& a, S s) -> TVector2<decltype(a.x - s)> {
    return TVector2<decltype(a.x - s)>(a.x - s, a.y - s);
}

template <typename S, typename T1, EnableIfScalar<S> = 0>
inline auto operator-(S s, const TVector2<T1>& a) -> TVector2<decltype(s - a.x)> {
    return TVector2<decltype(s - a.x)>(s - a.x, s - a.y);
}

template <typename T>
inline TVector2<T> operator-(const TVector2<T>& a) {
    return TVector2<T>(-a.x, -a.y);
}

// The sum is rounded back to the target's element type (a float vector plus a
// double vector stays a float vector).
template <typename T0, typename T1>
inline TVector2<T0>& operator+=(TVector2<T0>& a, const TVector2<T1>& b) {
    a.x = T0(a.x + b.x);
    a.y = T0(a.y + b.y);
    return a;
}

template <typename T0, typename T1>
inline TVector2<T0>& operator-=(TVector2<T0>& a, const TVector2<T1>& b) {
    a.x = T0(a.x - b.x);
    a.y = T0(a.y - b.y);
    return a;
}

template <typename T0, typename T1>
inline auto operator*(const TVector2<T0>& a, const TVector2<T1>& b) -> TVector2<decltype(a.x * b.x)> {
    return TVector2<decltype(a.x * b.x)>(a.x * b.x, a.y * b.y);
}

template <typename T0, typename S, EnableIfScalar<S> = 0>
inline auto operator*(const TVector2<T0>& a, S s) -> TVector2<decltype(a.x * s)> {
    return TVector2<decltype(a.x * s)>(a.x * s, a.y * s);
}

template <typename S, typename T1, EnableIfScalar<S> = 0>
inline auto operator*(S s, const TVector2<T1>& a) -> TVector2<decltype(s * a.x)> {
    return TVector2<decltype(s * a.x)>(s * a.x, s * a.y);
}

template <typename T0, typename T1>
inline TVector2<T0>& operator*=(TVector2<T0>& a, const T1& s) {
    a = TVector2<T0>(a * s);
    return a;
}

// One reciprocal in the element type, then a multiplication per component
// (integer vectors divide per component instead).
template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector2<T> operator/(const TVector2<T>& a, S s) {
    if constexpr (std::is_floating_point<T>::value) {
        T inv_s = T(1) / T(s);
        return TVector2<T>(a.x * inv_s, a.y * inv_s);
    } else {
        return TVector2<T>(a.x / T(s), a.y / T(s));
    }
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector2<T>& operator/=(TVector2<T>& a, S s) {
    a = a / s;
    return a;
}

template <typename T0, typename T1>
inline auto operator/(const TVector2<T0>& a, const TVector2<T1>& b) -> TVector2<decltype(a.x / b.x)> {
    return TVector2<decltype(a.x / b.x)>(a.x / b.x, a.y / b.y);
}

template <typename T>
inline bool operator==(const TVector2<T>& a, const TVector2<T>& b) {
    return a.x == b.x && a.y == b.y;
}

template <typename T>
inline bool operator!=(const TVector2<T>& a, const TVector2<T>& b) {
    return !(a == b);
}

// Per-component min / max (used by the box merge).
template <typename T>
inline TVector2<T> min(const TVector2<T>& a, const TVector2<T>& b) {
    return TVector2<T>(min(a.x, b.x), min(a.y, b.y));
}

template <typename T>
inline TVector2<T> max(const TVector2<T>& a, const TVector2<T>& b) {
    return TVector2<T>(max(a.x, b.x), max(a.y, b.y));
}

// ---------------------------------------------------------------------------
// TVector3 operators
// ---------------------------------------------------------------------------

template <typename T0, typename T1>
inline auto operator+(const TVector3<T0>& a, const TVector3<T1>& b) -> TVector3<decltype(a.x + b.x)> {
    return TVector3<decltype(a.x + b.x)>(a.x + b.x, a.y + b.y, a.z + b.z);
}

template <typename T0, typename T1>
inline auto operator-(const TVector3<T0>& a, const TVector3<T1>& b) -> TVector3<decltype(a.x - b.x)> {
    return TVector3<decltype(a.x - b.x)>(a.x - b.x, a.y - b.y, a.z - b.z);
}

template <typename T>
inline TVector3<T> operator-(const TVector3<T>& a) {
    return TVector3<T>(-a.x, -a.y, -a.z);
}

template <typename T0, typename T1>
inline TVector3<T0>& operator+=(TVector3<T0>& a, const TVector3<T1>& b) {
    a.x = T0(a.x + b.x);
    a.y = T0(a.y + b.y);
    a.z = T0(a.z + b.z);
    return a;
}

template <typename T0, typename T1>
inline TVector3<T0>& operator-=(TVector3<T0>& a, const TVector3<T1>& b) {
    a.x = T0(a.x - b.x);
    a.y = T0(a.y - b.y);
    a.z = T0(a.z - b.z);
    return a;
}

template <typename T0, typename T1>
inline auto operator*(const TVector3<T0>& a, const TVector3<T1>& b) -> TVector3<decltype(a.x * b.x)> {
    return TVector3<decltype(a.x * b.x)>(a.x * b.x, a.y * b.y, a.z * b.z);
}

template <typename T0, typename S, EnableIfScalar<S> = 0>
inline auto operator*(const TVector3<T0>& a, S s) -> TVector3<decltype(a.x * s)> {
    return TVector3<decltype(a.x * s)>(a.x * s, a.y * s, a.z * s);
}

template <typename S, typename T1, EnableIfScalar<S> = 0>
inline auto operator*(S s, const TVector3<T1>& a) -> TVector3<decltype(s * a.x)> {
    return TVector3<decltype(s * a.x)>(s * a.x, s * a.y, s * a.z);
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector3<T> operator/(const TVector3<T>& a, S s) {
    if constexpr (std::is_floating_point<T>::value) {
        T inv_s = T(1) / T(s);
        return TVector3<T>(a.x * inv_s, a.y * inv_s, a.z * inv_s);
    } else {
        return TVector3<T>(a.x / T(s), a.y / T(s), a.z / T(s));
    }
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector3<T>& operator/=(TVector3<T>& a, S s) {
    a = a / s;
    return a;
}

template <typename T>
inline bool operator==(const TVector3<T>& a, const TVector3<T>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

template <typename T>
inline bool operator!=(const TVector3<T>& a, const TVector3<T>& b) {
    return !(a == b);
}

// ---------------------------------------------------------------------------
// TVector4 operators
// ---------------------------------------------------------------------------

template <typename T0, typename T1>
inline auto operator+(const TVector4<T0>& a, const TVector4<T1>& b) -> TVector4<decltype(a.x + b.x)> {
    return TVector4<decltype(a.x + b.x)>(a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w);
}

template <typename T0, typename T1>
inline auto operator-(const TVector4<T0>& a, const TVector4<T1>& b) -> TVector4<decltype(a.x - b.x)> {
    return TVector4<decltype(a.x - b.x)>(a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w);
}

template <typename T>
inline TVector4<T> operator-(const TVector4<T>& a) {
    return TVector4<T>(-a.x, -a.y, -a.z, -a.w);
}

template <typename T0, typename T1>
inline TVector4<T0>& operator+=(TVector4<T0>& a, const TVector4<T1>& b) {
    a.x = T0(a.x + b.x);
    a.y = T0(a.y + b.y);
    a.z = T0(a.z + b.z);
    a.w = T0(a.w + b.w);
    return a;
}

template <typename T0, typename T1>
inline TVector4<T0>& operator-=(TVector4<T0>& a, const TVector4<T1>& b) {
    a.x = T0(a.x - b.x);
    a.y = T0(a.y - b.y);
    a.z = T0(a.z - b.z);
    a.w = T0(a.w - b.w);
    return a;
}

template <typename T0, typename T1>
inline auto operator*(const TVector4<T0>& a, const TVector4<T1>& b) -> TVector4<decltype(a.x * b.x)> {
    return TVector4<decltype(a.x * b.x)>(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w);
}

template <typename T0, typename S, EnableIfScalar<S> = 0>
inline auto operator*(const TVector4<T0>& a, S s) -> TVector4<decltype(a.x * s)> {
    return TVector4<decltype(a.x * s)>(a.x * s, a.y * s, a.z * s, a.w * s);
}

template <typename S, typename T1, EnableIfScalar<S> = 0>
inline auto operator*(S s, const TVector4<T1>& a) -> TVector4<decltype(s * a.x)> {
    return TVector4<decltype(s * a.x)>(s * a.x, s * a.y, s * a.z, s * a.w);
}

template <typename T0, typename T1>
inline TVector4<T0>& operator*=(TVector4<T0>& a, const T1& s) {
    a = TVector4<T0>(a * s);
    return a;
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector4<T> operator/(const TVector4<T>& a, S s) {
    if constexpr (std::is_floating_point<T>::value) {
        T inv_s = T(1) / T(s);
        return TVector4<T>(a.x * inv_s, a.y * inv_s, a.z * inv_s, a.w * inv_s);
    } else {
        return TVector4<T>(a.x / T(s), a.y / T(s), a.z / T(s), a.w / T(s));
    }
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TVector4<T>& operator/=(TVector4<T>& a, S s) {
    a = a / s;
    return a;
}

template <typename T>
inline bool operator==(const TVector4<T>& a, const TVector4<T>& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

template <typename T>
inline bool operator!=(const TVector4<T>& a, const TVector4<T>& b) {
    return !(a == b);
}

// ---------------------------------------------------------------------------
// Reductions and geometry
// ---------------------------------------------------------------------------

template <typename T0, typename T1>
inline auto dot(const TVector2<T0>& a, const TVector2<T1>& b) -> decltype(a.x * b.x) {
    return a.x * b.x + a.y * b.y;
}

template <typename T0, typename T1>
inline auto dot(const TVector3<T0>& a, const TVector3<T1>& b) -> decltype(a.x * b.x) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

template <typename T0, typename T1>
inline auto dot(const TVector4<T0>& a, const TVector4<T1>& b) -> decltype(a.x * b.x) {
    return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

template <typename T>
inline T sum(const TVector2<T>& a) {
    return a.x + a.y;
}

template <typename T>
inline T sum(const TVector3<T>& a) {
    return a.x + a.y + a.z;
}

template <typename T>
inline T sum(const TVector4<T>& a) {
    return a.x + a.y + a.z + a.w;
}

template <typename T>
inline T length_squared(const TVector2<T>& v) {
    return square(v.x) + square(v.y);
}

// |v| with the squares summed in double: in float they overflow for components beyond
// about 1.8e19 (and vanish below about 1e-19), which turned the distances and directions
// of far-away or tiny vectors into inf or NaN. length(), normalize() and d_length() all
// go through it.
template <typename T>
inline double wide_length(const TVector2<T>& v) {
    return std::sqrt(double(v.x) * double(v.x) + double(v.y) * double(v.y));
}

template <typename T>
inline T length(const TVector2<T>& v) {
    return T(wide_length(v));
}

// The quotient in double too: a length near the float range may itself not fit a float.
template <typename T>
inline TVector2<T> normalize(const TVector2<T>& v) {
    const double l = wide_length(v);
    return TVector2<T>(T(double(v.x) / l), T(double(v.y) / l));
}

template <typename T>
inline T distance_squared(const TVector2<T>& a, const TVector2<T>& b) {
    return length_squared(b - a);
}

template <typename T>
inline T distance(const TVector2<T>& a, const TVector2<T>& b) {
    return length(b - a);
}

// The z component of the 3D cross product.
template <typename T>
inline T det(const TVector2<T>& a, const TVector2<T>& b) {
    return a.x * b.y - a.y * b.x;
}

template <typename T>
inline bool isfinite(const TVector2<T>& v) {
    return std::isfinite(v.x) && std::isfinite(v.y);
}

template <typename T>
inline bool isfinite(const TVector3<T>& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

template <typename T>
inline bool isfinite(const TVector4<T>& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

// ---------------------------------------------------------------------------
// Reverse-mode derivative helpers: take the adjoint of the output, return (or add
// into the out-parameters) the adjoints of the inputs.
// ---------------------------------------------------------------------------

template <typename T>
inline TVector2<T> d_length_squared(const TVector2<T>& v, const T& d_l_sq) {
    return v * (2 * d_l_sq);
}

// d|v| = d_l * v / |v|, in double like length().
template <typename T>
inline TVector2<T> d_length(const TVector2<T>& v, const T& d_l) {
    const double s = double(d_l) / wide_length(v);
    return TVector2<T>(T(double(v.x) * s), T(double(v.y) * s));
}

// n = v / l: dv = d_n / l + d_length(v, -dot(n, d_n) / l).
template <typename T>
inline TVector2<T> d_normalize(const TVector2<T>& v, const TVector2<T>& d_n) {
    T l = length(v);
    TVector2<T> n = v * (T(1) / l);
    TVector2<T> d_v = d_n * (T(1) / l);
    T d_l = -(n.x * d_n.x + n.y * d_n.y) / l;
    return d_v + d_length(v, d_l);
}

// Accumulates: d_v0 -= d, d_v1 += d.
template <typename T>
inline void d_distance(const TVector2<T>& v0, const TVector2<T>& v1, const T& d_output, TVector2<T>& d_v0,
                       TVector2<T>& d_v1) {
    TVector2<T> d = d_length(v1 - v0, d_output);
    d_v0 -= d;
    d_v1 += d;
}

// ---------------------------------------------------------------------------
// Printing (test failures show the numbers)
// ---------------------------------------------------------------------------

template <typename T>
inline std::ostream& operator<<(std::ostream& os, const TVector2<T>& v) {
    return os << "(" << v.x << ", " << v.y << ")";
}

template <typename T>
inline std::ostream& operator<<(std::ostream& os, const TVector3<T>& v) {
    return os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

template <typename T>
inline std::ostream& operator<<(std::ostream& os, const TVector4<T>& v) {
    return os << "(" << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ")";
}
