#pragma once
// Signed-area accumulation of exact coverage, one polygon edge at a time.
//
// An edge from a to b is cut at every pixel column and row line it crosses; each piece
// lies in one cell. The region right of the piece within its rows, signed by the piece's
// vertical direction, is deposited as its area inside the piece's cell (a trapezoid) and
// the full height in every cell to its right, the latter as one entry in the next column
// that a prefix sum along the row spreads out. After the prefix sum a cell holds
//   acc = sum over edges of (signed area of the cell right of the edge),
// which for closed polygons is minus the integral of the winding number over the cell
// (exact, whatever crosses it). Pieces left of the grid deposit their full height in
// the first column; pieces right of it add nothing to the grid.
//
// Coverage from acc (`coverage_of`): nonzero rule min(|acc|, 1), even-odd rule the
// triangle wave of acc with period 2. Where one edge crosses a pixel, or several edges
// of the same winding change, that is the pixel's exact area under the fill rule; where
// edges bound regions of different winding inside one pixel it is the rule applied to
// the pixel's mean winding, which is continuous in the edge positions.
//
// Derivative. The area of the cell right of an edge moves with the edge itself and with
// the horizontal rays through its end points; for closed polygons the rays of the two
// edges at a vertex cancel, so
//   d acc / d a = -(dy, -dx) * integral over the piece of (1 - t) dt,
//   d acc / d b = -(dy, -dx) * integral over the piece of t dt,
// with (dx, dy) = b - a and t the edge parameter (`EdgeAdjoint`).
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/vector.h"

namespace coverage_walk_detail {
inline float next_line_t(float line, float origin, float delta) { return (line - origin) / delta; }
}  // namespace coverage_walk_detail

// Calls piece(t0, t1, col, row) for every piece of edge a -> b in rows [row_lo, row_hi),
// in order along the edge. col is clamped to [col_lo - 1, col_hi]: col_lo - 1 for pieces
// left of the grid, col_hi for pieces right of it.
template <typename Piece>
inline void walk_edge(const Vector2f& a, const Vector2f& b, int row_lo, int row_hi, int col_lo, int col_hi,
                      Piece&& piece) {
    using coverage_walk_detail::next_line_t;
    const float dx = b.x - a.x, dy = b.y - a.y;
    float t_begin = 0.f, t_end = 1.f;
    if (dy != 0.f) {
        const float t0 = (float(row_lo) - a.y) / dy, t1 = (float(row_hi) - a.y) / dy;
        t_begin = std::max(0.f, std::min(t0, t1));
        t_end = std::min(1.f, std::max(t0, t1));
    } else if (!(a.y >= float(row_lo) && a.y < float(row_hi))) {
        return;
    }
    if (!(t_begin < t_end)) {
        return;
    }
    const float xs = a.x + t_begin * dx, ys = a.y + t_begin * dy;
    // Next column line and row line in the direction of travel.
    int kx = 0, ky = 0;
    const int step_x = dx > 0.f ? 1 : -1, step_y = dy > 0.f ? 1 : -1;
    float tx = INFINITY, ty = INFINITY;
    if (dx != 0.f) {
        if (dx > 0.f) {
            kx = std::max(int(std::floor(xs)) + 1, col_lo);
            if (kx <= col_hi) tx = next_line_t(float(kx), a.x, dx);
        } else {
            kx = std::min(int(std::ceil(xs)) - 1, col_hi);
            if (kx >= col_lo) tx = next_line_t(float(kx), a.x, dx);
        }
    }
    if (dy != 0.f) {
        ky = dy > 0.f ? int(std::floor(ys)) + 1 : int(std::ceil(ys)) - 1;
        ty = next_line_t(float(ky), a.y, dy);
    }
    float t = t_begin;
    while (t < t_end) {
        const float t_next = std::min(std::min(tx, ty), t_end);
        if (t_next > t) {
            const float tm = 0.5f * (t + t_next);
            const float xm = a.x + tm * dx, ym = a.y + tm * dy;
            int col = int(std::floor(xm));
            col = col < col_lo ? col_lo - 1 : (col > col_hi ? col_hi : col);
            int row = int(std::floor(ym));
            row = row < row_lo ? row_lo : (row >= row_hi ? row_hi - 1 : row);
            piece(t, t_next, col, row);
        }
        if (tx <= t_next) {
            kx += step_x;
            tx = (kx >= col_lo && kx <= col_hi) ? next_line_t(float(kx), a.x, dx) : INFINITY;
        }
        if (ty <= t_next) {
            ky += step_y;
            ty = next_line_t(float(ky), a.y, dy);
        }
        t = t_next;
    }
}

// The pieces nobody keeps (a forward-only pass).
struct IgnorePieces {
    void operator()(float, float, int, int) const {}
};

// Adds the deposits of edge a -> b to `acc`, the grid of rows [row_lo, row_hi) and
// columns [col_lo, col_hi) with one spill column (row stride col_hi - col_lo + 1);
// prefix sums along each row then give every cell's signed area. `on_piece(t0, t1, col,
// row)` sees every piece walk_edge gives over the same grid (a vertical edge is walked
// for it alone), so that a backward pass can keep them instead of walking again.
template <typename OnPiece>
inline void deposit_edge(const Vector2f& a, const Vector2f& b, int row_lo, int row_hi, int col_lo, int col_hi,
                         float* acc, OnPiece&& on_piece) {
    const int stride = col_hi - col_lo + 1;
    const float dx = b.x - a.x, dy = b.y - a.y;
    if (dx == 0.f && dy != 0.f) {
        // A vertical edge (such as the image's sides that outlines are folded onto): the
        // heights straight from the row lines, so that a cell covered whole gets exactly 1
        // rather than a difference of rounded edge parameters.
        const float y_lo = std::min(a.y, b.y), y_hi = std::max(a.y, b.y), sign = dy > 0.f ? 1.f : -1.f;
        if constexpr (!std::is_same<std::decay_t<OnPiece>, IgnorePieces>::value) {
            walk_edge(a, b, row_lo, row_hi, col_lo, col_hi, on_piece);
        }
        const int col = int(std::floor(a.x));
        if (col >= col_hi) {
            return;
        }
        const int first = std::max(row_lo, int(std::floor(y_lo))), last = std::min(row_hi - 1, int(std::floor(y_hi)));
        for (int row = first; row <= last; row++) {
            const float height = sign * (std::min(y_hi, float(row + 1)) - std::max(y_lo, float(row)));
            float* cells = acc + size_t(row - row_lo) * stride;
            if (col < col_lo) {
                cells[0] += height;
                continue;
            }
            const float frac = std::min(1.f, std::max(0.f, a.x - float(col)));
            const int j = col - col_lo;
            cells[j] += height * (1.f - frac);
            cells[j + 1] += height * frac;
        }
        return;
    }
    walk_edge(a, b, row_lo, row_hi, col_lo, col_hi, [&](float t0, float t1, int col, int row) {
        on_piece(t0, t1, col, row);
        if (col >= col_hi) {
            return;
        }
        const float height = (t1 - t0) * dy;
        float* cells = acc + size_t(row - row_lo) * stride;
        if (col < col_lo) {
            cells[0] += height;
            return;
        }
        const float xm = a.x + 0.5f * (t0 + t1) * dx;
        const float frac = std::min(1.f, std::max(0.f, xm - float(col)));
        const int j = col - col_lo;
        cells[j] += height * (1.f - frac);
        cells[j + 1] += height * frac;
    });
}

inline void deposit_edge(const Vector2f& a, const Vector2f& b, int row_lo, int row_hi, int col_lo, int col_hi,
                         float* acc) {
    deposit_edge(a, b, row_lo, row_hi, col_lo, col_hi, acc, IgnorePieces{});
}

// Coverage of a cell from its accumulated signed area.
// fmod(a, 2) for a >= 0 without the libm call (a sixth of an even-odd scene's time):
// 0.5 a and 2 floor(0.5 a) are exact, and so is the difference (it is a itself below 2,
// and within a factor of two of a above, where floats are exact to subtract), so the
// result is fmod's, also for infinities and NaN (NaN).
inline float mod2(float a) { return a - 2.f * std::floor(0.5f * a); }

inline float coverage_of(float acc, bool even_odd) {
    const float a = std::fabs(acc);
    if (!even_odd) {
        return a < 1.f ? a : 1.f;
    }
    const float y = mod2(a);
    return y <= 1.f ? y : 2.f - y;
}

// d coverage / d acc. At the kinks the side toward the shape is taken (a pixel whose
// cover is exactly 1 still loses area when its edge moves in, a pixel at exactly 0 with
// its edge on the border is the neighbour's), so an edge on a pixel border moves one pixel.
inline float coverage_slope(float acc, bool even_odd) {
    const float sign = acc > 0.f ? 1.f : (acc < 0.f ? -1.f : 0.f);
    const float a = std::fabs(acc);
    if (!even_odd) {
        return a <= 1.f ? sign : 0.f;
    }
    const float y = mod2(a);
    if (y == 0.f) {
        return 0.f;
    }
    return y <= 1.f ? sign : -sign;
}

// Adjoint of one edge's deposits: feed the cell adjoints of its pieces, read the end
// point derivatives.
struct EdgeAdjoint {
    float whole = 0.f;     // sum of g * (t1 - t0)
    float weighted = 0.f;  // sum of g * (t1^2 - t0^2) / 2

    void add(float g, float t0, float t1) {
        const float length = t1 - t0;
        whole += g * length;
        weighted += g * length * (0.5f * (t1 + t0));
    }
    // -(dy, -dx) scaled: the derivative of acc with respect to moving the whole edge.
    static Vector2f motion(const Vector2f& a, const Vector2f& b) { return Vector2f(-(b.y - a.y), b.x - a.x); }
    Vector2f d_start(const Vector2f& a, const Vector2f& b) const { return motion(a, b) * (whole - weighted); }
    Vector2f d_end(const Vector2f& a, const Vector2f& b) const { return motion(a, b) * weighted; }
};
