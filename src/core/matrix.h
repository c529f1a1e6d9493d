#pragma once
// Row-major 3x3 matrices acting on points as homogeneous column vectors:
// (x, y) is treated as (x, y, 1), rows 0 and 1 hold the affine part and row 2 the
// projective row, and the result is divided by its third coordinate.
//
// Singular matrices and a zero homogeneous coordinate are not checked; the IEEE
// non-finite values reach the callers, which assert on them where it matters.
#include <cmath>
#include <ostream>
#include <type_traits>

#include "core/vector.h"

template <typename T>
struct TMatrix3x3 {
    T data[3][3];

    TMatrix3x3() {
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                data[i][j] = T(0);
            }
        }
    }

    // Nine values in row-major order: entry (i, j) takes p[3 * i + j].
    template <typename T2>
    explicit TMatrix3x3(const T2* p) {
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                data[i][j] = T(p[3 * i + j]);
            }
        }
    }

    TMatrix3x3(T v00, T v01, T v02, T v10, T v11, T v12, T v20, T v21, T v22) {
        data[0][0] = v00;
        data[0][1] = v01;
        data[0][2] = v02;
        data[1][0] = v10;
        data[1][1] = v11;
        data[1][2] = v12;
        data[2][0] = v20;
        data[2][1] = v21;
        data[2][2] = v22;
    }

    T& operator()(int i, int j) { return data[i][j]; }
    const T& operator()(int i, int j) const { return data[i][j]; }

    static TMatrix3x3<T> identity() {
        TMatrix3x3<T> m;
        m(0, 0) = T(1);
        m(1, 1) = T(1);
        m(2, 2) = T(1);
        return m;
    }
};

using Matrix3x3f = TMatrix3x3<float>;

static_assert(std::is_trivially_copyable<Matrix3x3f>::value, "matrices are copied as raw bytes");
static_assert(sizeof(Matrix3x3f) == 9 * sizeof(float), "matrices alias float arrays");

// Each entry sums k = 0, 1, 2 in that order starting from zero.
template <typename T>
inline bool isfinite(const TMatrix3x3<T>& m) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            if (!std::isfinite(m(i, j))) {
                return false;
            }
        }
    }
    return true;
}

template <typename T>
inline TMatrix3x3<T> operator*(const TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = T(0);
            for (int k = 0; k < 3; k++) {
                ret(i, j) += m0(i, k) * m1(k, j);
            }
        }
    }
    return ret;
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TMatrix3x3<T> operator*(const TMatrix3x3<T>& m, S s) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = T(m(i, j) * s);
        }
    }
    return ret;
}

template <typename T, typename S, EnableIfScalar<S> = 0>
inline TMatrix3x3<T> operator*(S s, const TMatrix3x3<T>& m) {
    return m * s;
}

template <typename T>
inline TMatrix3x3<T> operator-(const TMatrix3x3<T>& m) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = -m(i, j);
        }
    }
    return ret;
}

template <typename T>
inline TMatrix3x3<T> operator+(const TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = m0(i, j) + m1(i, j);
        }
    }
    return ret;
}

template <typename T>
inline TMatrix3x3<T> operator-(const TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = m0(i, j) - m1(i, j);
        }
    }
    return ret;
}

template <typename T>
inline TMatrix3x3<T>& operator+=(TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            m0(i, j) += m1(i, j);
        }
    }
    return m0;
}

template <typename T>
inline bool operator==(const TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            if (!(m0(i, j) == m1(i, j))) {
                return false;
            }
        }
    }
    return true;
}

template <typename T>
inline bool operator!=(const TMatrix3x3<T>& m0, const TMatrix3x3<T>& m1) {
    return !(m0 == m1);
}

template <typename T>
inline TMatrix3x3<T> transpose(const TMatrix3x3<T>& m) {
    TMatrix3x3<T> ret;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            ret(i, j) = m(j, i);
        }
    }
    return ret;
}

// Adjugate over determinant (cofactor expansion along row 0). No singularity test.
template <typename T>
inline TMatrix3x3<T> inverse(const TMatrix3x3<T>& m) {
    T det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
            m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
    T inv_det = T(1) / det;
    TMatrix3x3<T> r;
    r(0, 0) = (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) * inv_det;
    r(0, 1) = (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * inv_det;
    r(0, 2) = (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * inv_det;
    r(1, 0) = (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) * inv_det;
    r(1, 1) = (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * inv_det;
    r(1, 2) = (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * inv_det;
    r(2, 0) = (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) * inv_det;
    r(2, 1) = (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * inv_det;
    r(2, 2) = (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * inv_det;
    return r;
}

// Projective point transform; divides by w itself (not by a reciprocal).
template <typename T>
inline TVector2<T> xform_pt(const TMatrix3x3<T>& m, const TVector2<T>& pt) {
    T xn = (m(0, 0) * pt.x + m(0, 1) * pt.y) + m(0, 2);
    T yn = (m(1, 0) * pt.x + m(1, 1) * pt.y) + m(1, 2);
    T w = (m(2, 0) * pt.x + m(2, 1) * pt.y) + m(2, 2);
    return TVector2<T>(xn / w, yn / w);
}

// The matrix part of a point transform's adjoint: with (xn, yn, w) = m (x, y, 1), adds
// the derivatives d_xn, d_yn, d_w of those three times (x, y, 1) into d_m, in row order.
template <typename T>
inline void add_xform_pt_matrix_adjoint(TMatrix3x3<T>& d_m, T x, T y, T d_xn, T d_yn, T d_w) {
    d_m(0, 0) += x * d_xn;
    d_m(0, 1) += y * d_xn;
    d_m(0, 2) += d_xn;
    d_m(1, 0) += x * d_yn;
    d_m(1, 1) += y * d_yn;
    d_m(1, 2) += d_yn;
    d_m(2, 0) += x * d_w;
    d_m(2, 1) += y * d_w;
    d_m(2, 2) += d_w;
}

// Adjoint of xform_pt. Accumulates into d_m and d_pt; never overwrites them.
// out = (xn / w, yn / w), so d_xn = d_out.x / w, d_yn = d_out.y / w and
// d_w = -(out . d_out) / w.
template <typename T>
inline void d_xform_pt(const TMatrix3x3<T>& m, const TVector2<T>& pt, const TVector2<T>& d_out, TMatrix3x3<T>& d_m,
                       TVector2<T>& d_pt) {
    T x = pt.x;
    T y = pt.y;
    T xn = (m(0, 0) * x + m(0, 1) * y) + m(0, 2);
    T yn = (m(1, 0) * x + m(1, 1) * y) + m(1, 2);
    T w = (m(2, 0) * x + m(2, 1) * y) + m(2, 2);
    T d_xn = d_out.x / w;
    T d_yn = d_out.y / w;
    T d_w = -((xn / w) * d_out.x + (yn / w) * d_out.y) / w;
    add_xform_pt_matrix_adjoint(d_m, x, y, d_xn, d_yn, d_w);
    d_pt.x += m(0, 0) * d_xn + m(1, 0) * d_yn + m(2, 0) * d_w;
    d_pt.y += m(0, 1) * d_xn + m(1, 1) * d_yn + m(2, 1) * d_w;
}

// Normals transform with the inverse transpose of the point transform; m_inv is
// already the inverse, so only its upper-left 2x2 block is transposed. The
// projective row is ignored.
template <typename T>
inline TVector2<T> xform_normal(const TMatrix3x3<T>& m_inv, const TVector2<T>& n) {
    return normalize(TVector2<T>(m_inv(0, 0) * n.x + m_inv(1, 0) * n.y, m_inv(0, 1) * n.x + m_inv(1, 1) * n.y));
}

template <typename T>
inline std::ostream& operator<<(std::ostream& os, const TMatrix3x3<T>& m) {
    os << "[";
    for (int i = 0; i < 3; i++) {
        os << (i == 0 ? "[" : ", [") << m(i, 0) << ", " << m(i, 1) << ", " << m(i, 2) << "]";
    }
    return os << "]";
}
