#pragma once
// Closed polygons folded onto a box around the image before accumulation.
//
// Every point is mapped by the clamp P(x, y) = (clamp(x, x_lo, x_hi), clamp(y, y_lo, y_hi)),
// after each edge has been cut where it crosses one of the box's four lines, so that the
// folded contour is the exact image of the polygon under P. P is a retraction onto the box
// and moves no point across the box's interior, so every point strictly inside keeps its
// winding number: the accumulated areas of all cells inside the box are unchanged, while
// no vertex lies farther than the box from the image. Without the fold, a shape thousands
// of image widths across puts float vertices far away whose edge walk loses the precision
// the cells near the image need (a disc of radius 1e9 around the image covered it by
// 0.997, one of 1e17 not at all). The cuts are computed in double from the float vertices.
//
// Derivatives. A folded vertex is (1 - t) a + t b of an input edge a -> b at a fixed t
// (t = 0: the input vertex a itself); a coordinate that the clamp replaced does not move,
// but a cut point's coordinate on its own line does (it is the edge's, not the box's).
// Holding t fixed moves a cut point along its edge's line, which changes no cell inside
// the box (the horizontal rays of the two edges meeting at the point cancel), and the
// folded edges on the box's lines lie outside the image rows, left of its columns (where
// only their height counts, which the rays carry) or right of them.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/vector.h"

struct ClipBox {
    double x_lo, y_lo, x_hi, y_hi;

    bool contains(const Vector2f& p) const { return p.x >= x_lo && p.x <= x_hi && p.y >= y_lo && p.y <= y_hi; }
};

// Outlines are folded onto the image grown by this many pixels on every side.
constexpr double fold_margin = 2.0;

inline ClipBox image_fold_box(int width, int height) {
    return ClipBox{-fold_margin, -fold_margin, width + fold_margin, height + fold_margin};
}

// Where a folded vertex comes from: input vertices a and b of the layer, the parameter t
// along a -> b, and which coordinates the clamp replaced (bit 0: x, bit 1: y).
struct FoldSource {
    int a, b;
    float t;
    uint8_t clamped;
};

// Folds closed contours (points, one past each contour's last point in `contour_end`) onto
// the box. Appends to the outputs; a contour that folds to fewer than three points is
// dropped.
inline void fold_contours_onto_box(const std::vector<Vector2f>& points, const std::vector<int>& contour_end,
                                   const ClipBox& box, std::vector<Vector2f>& out_points,
                                   std::vector<FoldSource>& out_sources, std::vector<int>& out_contour_end) {
    size_t first = out_points.size();
    // `on_line`: 0 for a vertex of the input, 1 for a cut on a vertical line of the box (x
    // is that line), 2 for a cut on a horizontal one (y is). A cut's own coordinate is set
    // to its line and keeps moving with the edge: it only slides along the edge.
    auto emit = [&](double x, double y, int a, int b, double t, int on_line, double line) {
        if (on_line == 1) {
            x = line;
        } else if (on_line == 2) {
            y = line;
        }
        uint8_t clamped = 0;
        if (x < box.x_lo || x > box.x_hi) {
            x = x < box.x_lo ? box.x_lo : box.x_hi;
            clamped |= 1;
        }
        if (y < box.y_lo || y > box.y_hi) {
            y = y < box.y_lo ? box.y_lo : box.y_hi;
            clamped |= 2;
        }
        const Vector2f p(static_cast<float>(x), static_cast<float>(y));
        // Runs of one box corner (a far-away stretch of outline) collapse to one vertex:
        // corners do not move, so nothing is lost for the derivatives either.
        if (clamped == 3 && out_points.size() > first && out_sources.back().clamped == 3 &&
            out_points.back().x == p.x && out_points.back().y == p.y) {
            return;
        }
        out_points.push_back(p);
        out_sources.push_back(FoldSource{a, b, float(t), clamped});
    };
    int begin = 0;
    for (int end : contour_end) {
        first = out_points.size();
        for (int k = begin; k < end; k++) {
            const int next = k + 1 < end ? k + 1 : begin;
            const double ax = points[size_t(k)].x, ay = points[size_t(k)].y;
            const double bx = points[size_t(next)].x, by = points[size_t(next)].y;
            emit(ax, ay, k, k, 0.0, 0, 0.0);
            if (box.contains(points[size_t(k)]) && box.contains(points[size_t(next)])) {
                continue;  // no line of the box crosses the edge
            }
            struct Cut {
                double t, line;
                int on_line;
            };
            Cut cuts[4];
            int count = 0;
            auto cut = [&](double line, double from, double to, int on_line) {
                if ((from < line && to > line) || (from > line && to < line)) {
                    cuts[count++] = Cut{(line - from) / (to - from), line, on_line};
                }
            };
            cut(box.x_lo, ax, bx, 1);
            cut(box.x_hi, ax, bx, 1);
            cut(box.y_lo, ay, by, 2);
            cut(box.y_hi, ay, by, 2);
            for (int i = 1; i < count; i++) {  // at most four: insertion sort
                for (int j = i; j > 0 && cuts[j].t < cuts[j - 1].t; j--) {
                    std::swap(cuts[j], cuts[j - 1]);
                }
            }
            for (int i = 0; i < count; i++) {
                const double t = cuts[i].t;
                emit(ax + t * (bx - ax), ay + t * (by - ay), k, next, t, cuts[i].on_line, cuts[i].line);
            }
        }
        // The last vertex may repeat the first corner.
        if (out_points.size() > first + 1 && out_sources.back().clamped == 3 && out_sources[first].clamped == 3 &&
            out_points.back().x == out_points[first].x && out_points.back().y == out_points[first].y) {
            out_points.pop_back();
            out_sources.pop_back();
        }
        if (out_points.size() - first < 3) {
            out_points.resize(first);
            out_sources.resize(first);
        } else {
            out_contour_end.push_back(int(out_points.size()));
        }
        begin = end;
    }
}

// d loss / d (input vertices) from d loss / d (folded vertices), added into d_input.
inline void unfold_derivatives(const FoldSource* sources, size_t count, const Vector2f* d_folded,
                               Vector2f* d_input) {
    for (size_t i = 0; i < count; i++) {
        const FoldSource& s = sources[i];
        const Vector2f d((s.clamped & 1) ? 0.f : d_folded[i].x, (s.clamped & 2) ? 0.f : d_folded[i].y);
        if (s.a == s.b) {
            d_input[s.a] += d;
        } else {
            d_input[s.a] += d * (1.f - s.t);
            d_input[s.b] += d * s.t;
        }
    }
}
