// The exact engine's stroke outlines with every cap and join against the sampled
// renderer's point test: at dense points away from the outline's own edges, the outline
// winds around a point exactly where the sampled stroke test covers it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/exact/layer_outline.h"
#include "geometry/within_distance.h"
#include "scene_builder.h"

namespace {

// Returns the value it is given and ignores the pointer, so layer_outline works on plain floats
// here.
struct ValueParams {
    float operator()(float value, float*) const { return value; }
};

// Winding number of the closed contours around `pt`.
int winding(const LayerPolygons<float>& poly, const Vector2f& pt) {
    // contour_end holds exclusive end indices into points, so each contour starts where the
    // previous one ended, and its last point joins back to its first.
    int w = 0, begin = 0;
    for (int end : poly.contour_end) {
        for (int i = begin; i < end; i++) {
            const Vector2f a = poly.points[size_t(i)], b = poly.points[size_t(i + 1 < end ? i + 1 : begin)];
            // The sign tells which side of the line a-b the point lies on.
            const float side = (b.x - a.x) * (pt.y - a.y) - (pt.x - a.x) * (b.y - a.y);
            // Only edges crossing the horizontal line through pt at larger x count: up in y adds
            // one, down subtracts one. With a = (4, 0), b = (4, 2), pt = (1, 1), side is 6 and w
            // rises by 1. Testing one end with <= and the other with > counts a vertex at exactly
            // pt.y once and skips horizontal edges.
            if (a.y <= pt.y && b.y > pt.y && side > 0) w++;
            if (b.y <= pt.y && a.y > pt.y && side < 0) w--;
        }
        begin = end;
    }
    return w;
}

float distance_to_edges(const LayerPolygons<float>& poly, const Vector2f& pt) {
    // Also the result for an outline without points, so no sample is then skipped as too close.
    float best = 1e30f;
    int begin = 0;
    for (int end : poly.contour_end) {
        for (int i = begin; i < end; i++) {
            const Vector2f a = poly.points[size_t(i)], b = poly.points[size_t(i + 1 < end ? i + 1 : begin)];
            const Vector2f d = b - a;
            const float len2 = dot(d, d);
            // Clamping keeps the nearest point on the segment: for a = (0, 0), b = (4, 0), pt =
            // (6, 0), 24 / 16 becomes 1 and the distance is 2. Repeated points give len2 = 0,
            // where t = 0 avoids dividing by zero.
            const float t = len2 > 0.f ? std::fmin(1.f, std::fmax(0.f, dot(pt - a, d) / len2)) : 0.f;
            best = std::fmin(best, length(pt - (a + d * t)));
        }
        begin = end;
    }
    return best;
}

// An open path needs one starting point plus kind + 1 points per segment: kinds {2, 0, 1} take 1 +
// 3 + 1 + 2 = 7. A closed path leaves out the final point.
struct OutlineCase {
    const char* name;
    PathDesc path;
    float stroke_width;
};

TEST(StrokeOutline, WindsExactlyWhereTheSampledStrokeCovers) {
    // Curves keep their curvature radius above the stroke radius (there the band of a
    // curve and its flattened offset agree); segments without a length sit between others.
    const OutlineCase cases[] = {
        {"zigzag", {{0, 0, 0, 0}, {2, 14, 6, 3, 10, 15, 14, 4, 18, 13}, {}, false, false}, 1.2f},
        {"sharp turns", {{0, 0, 0}, {2, 3, 18, 4, 3, 7, 17, 12}, {}, false, false}, 0.9f},
        {"closed star", {{0, 0, 0, 0, 0}, {10, 2, 13, 16, 2, 7, 18, 7, 7, 16}, {}, true, false}, 0.8f},
        {"curves meeting lines", {{2, 0, 1}, {2, 16, 4, 4, 10, 3, 11, 9, 15, 15, 17, 6, 18, 2}, {}, false, false}, 1.0f},
        {"closed curves", {{2, 2}, {3, 10, 4, 2, 16, 2, 17, 10, 16, 18, 4, 18}, {}, true, false}, 1.3f},
        {"zero-length line in the middle", {{0, 0, 0}, {3, 4, 12, 9, 12, 9, 4, 15}, {}, false, false}, 1.1f},
        {"straight on and turning back", {{0, 0, 0}, {2, 10, 8, 10, 14, 10, 8, 10.5f}, {}, false, false}, 1.0f},
        {"per-point thickness", {{0, 0, 0}, {3, 4, 16, 5, 9, 16, 17, 17}, {0.6f, 1.5f, 0.9f, 1.8f}, false, false},
         0.f},
    };
    struct Style {
        StrokeCap cap;
        StrokeJoin join;
        float miter_limit;
    };
    // The first and third styles differ only in miter limit.
    const Style styles[] = {{StrokeCap::Butt, StrokeJoin::Miter, 4.f},   {StrokeCap::Square, StrokeJoin::Bevel, 4.f},
                            {StrokeCap::Butt, StrokeJoin::Miter, 1.6f},  {StrokeCap::Square, StrokeJoin::Miter, 10.f},
                            {StrokeCap::Round, StrokeJoin::Bevel, 4.f},  {StrokeCap::Butt, StrokeJoin::Round, 4.f}};
    for (const OutlineCase& c : cases) {
        for (const Style& style : styles) {
            SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(int(style.cap)) + " join " +
                         std::to_string(int(style.join)) + " limit " + std::to_string(style.miter_limit));
            SceneBuilder b(20, 20);
            b.add_path(c.path, c.stroke_width);
            b.add_stroked_group({0});
            b.groups.back().stroke_cap = style.cap;
            b.groups.back().stroke_join = style.join;
            b.groups.back().miter_limit = style.miter_limit;
            std::unique_ptr<Scene> scene = b.build();
            const SceneData data = get_scene_data(*scene);
            ValueParams params;
            const LayerPolygons<float> poly = layer_outline<float>(data, 0, true, 20, 20, params);
            // Checked first because fmin drops NaN and comparisons with it are false, so a bad
            // point could go unnoticed below.
            for (const Vector2f& p : poly.points) {
                ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
            }
            int checked = 0, wrong = 0;
            for (int iy = 0; iy < 160; iy++) {
                for (int ix = 0; ix < 160; ix++) {
                    // Samples span the 20 by 20 canvas in steps of 0.125; the uneven offsets keep
                    // them off the round coordinates of the paths.
                    const Vector2f pt(0.125f * float(ix) + 0.0371f, 0.125f * float(iy) + 0.0533f);
                    // The flattening tolerance decides next to the outline's own edges.
                    if (distance_to_edges(poly, pt) < 0.06f) continue;
                    checked++;
                    const bool covered = within_distance(data, 0, pt);
                    // Any nonzero winding counts as covered, so overlapping parts of the outline
                    // are fine.
                    if ((winding(poly, pt) != 0) != covered) wrong++;
                }
            }
            // Of 25600 samples, enough must survive the edge skip for zero mismatches to mean
            // something.
            EXPECT_GT(checked, 18000);
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace
