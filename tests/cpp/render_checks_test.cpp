// render()'s whole-call checks: the filter reach rule at its bounds for every filter,
// the per-pixel weight check and the finiteness scans of outputs and derivative records,
// each naming what it found.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "engine/render_checks.h"
#include "scene_builder.h"

namespace {

// The tests plant these in otherwise finite buffers. Infinity passes a "greater than zero" test
// and NaN fails it, so the two reach different conditions of a scan.
const float inf_f = std::numeric_limits<float>::infinity();
const float nan_f = std::numeric_limits<float>::quiet_NaN();

// The checks return an empty string when they find nothing, and no non-empty part occurs in an
// empty text, so this is also false when a check passes where it should refuse.
bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The reach is how far from the pixel centre the nearest sample can be along one axis, in pixels,
// when the pixel is cut into n strata.
TEST(RenderChecks, NearestSampleReach) {
    struct Case {
        int n;
        bool prefiltered;
        double reach;
    };
    // Jittered samples can fall anywhere in their stratum. With odd n the middle stratum extends 1
    // / (2n) to each side of the centre, so n = 3 gives 1/6; with even n the nearest strata begin
    // at the centre and extend 1 / n, so n = 4 gives 0.25. The prefiltered values fit samples at
    // stratum centres: 0 for odd n, and 1 / (2n) for even n, so n = 8 gives 1/16.
    for (const Case& c : {Case{1, false, 0.5}, Case{2, false, 0.5}, Case{3, false, 1.0 / 6.0}, Case{4, false, 0.25},
                          Case{1, true, 0.0}, Case{2, true, 0.25}, Case{3, true, 0.0}, Case{8, true, 1.0 / 16.0}}) {
        EXPECT_DOUBLE_EQ(nearest_sample_reach(c.n, c.prefiltered), c.reach) << c.n << " " << c.prefiltered;
    }
}

// Just below the reach every filter is refused; at it only the box (closed support) passes;
// just above every filter passes.
TEST(RenderChecks, FilterReachBoundsForEveryFilter) {
    for (FilterType type : {FilterType::Box, FilterType::Tent, FilterType::RadialParabolic, FilterType::Hann}) {
        for (bool prefiltered : {false, true}) {
            for (int n : {1, 2, 3, 4, 7, 8}) {
                // The expected bound comes from the same function that NearestSampleReach pins to
                // fixed values, so this test covers how the bound is applied, not its size.
                const double reach = nearest_sample_reach(n, prefiltered);
                const std::string where = std::to_string(int(type)) + " n=" + std::to_string(n) +
                                          (prefiltered ? " prefiltered" : " jittered");
                // Prefiltered sampling with odd n has reach 0. No positive radius lies below that,
                // so just the upper check further down applies.
                if (reach > 0) {
                    const std::string n_x_n = std::to_string(n) + " x " + std::to_string(n);
                    EXPECT_TRUE(mentions(check_filter_reach(Filter{type, float(reach * 0.999)}, n, n, prefiltered),
                                         "is too small for " + n_x_n))
                        << where;
                    // Exactly at the reach, where a float can hold it (1/6 rounds up, above it).
                    if (double(float(reach)) == reach) {
                        // Comparing emptiness with the filter type tests both directions at once:
                        // the box must pass at this radius and each of the other three must be
                        // refused. A reach of 0.25 (n = 4, jittered) gets here, while 1/6 does
                        // not.
                        EXPECT_EQ(check_filter_reach(Filter{type, float(reach)}, n, n, prefiltered).empty(),
                                  type == FilterType::Box)
                            << where;
                    }
                }
                // The added 1e-6 matters where the reach is 0: scaling alone would leave a radius
                // of 0, and a radius of 1e-6 must be accepted there. For a reach of 0.5 the radius
                // becomes 0.500501.
                EXPECT_EQ(check_filter_reach(Filter{type, float(reach * 1.001 + 1e-6)}, n, n, prefiltered), "")
                    << where;
            }
        }
    }
}

// The axis with the coarser strata decides.
TEST(RenderChecks, FilterReachTakesTheWorseAxis) {
    // A radius of 0.4 lies between the reach of three strata (1/6) and that of one or two (0.5),
    // so each axis passes or fails by its own count. The x count comes first: 3, 2 fails in y and
    // 1, 3 fails in x.
    const Filter box{FilterType::Box, 0.4f};
    EXPECT_EQ(check_filter_reach(box, 3, 3, false), "");
    EXPECT_TRUE(mentions(check_filter_reach(box, 3, 2, false), "0.5 pixels from its centre (in y)"));
    EXPECT_TRUE(mentions(check_filter_reach(box, 1, 3, false), "0.5 pixels from its centre (in x)"));
}

// The tiny radii use one prefiltered sample, whose reach is 0, and the huge ones exceed the
// jittered reach of 0.5. The reach rule therefore passes in each case, and the refusal has to come
// from the range of the weights.
TEST(RenderChecks, FilterWeightsOutsideSinglePrecisionAreRefused) {
    EXPECT_TRUE(mentions(check_filter_reach(Filter{FilterType::Box, 1e-30f}, 1, 1, true), "overflow"));
    EXPECT_TRUE(mentions(check_filter_reach(Filter{FilterType::Tent, 1e-12f}, 1, 1, true), "overflow"));
    EXPECT_TRUE(mentions(check_filter_reach(Filter{FilterType::Box, 1e20f}, 1, 1, false), "underflow"));
    EXPECT_TRUE(mentions(check_filter_reach(Filter{FilterType::Hann, 1e25f}, 1, 1, false), "underflow"));
    // The parabolic filter's weights do not scale with the radius.
    EXPECT_EQ(check_filter_reach(Filter{FilterType::RadialParabolic, 1e30f}, 1, 1, false), "");
}

TEST(RenderChecks, WeightImageNamesTheFirstBadPixel) {
    const Filter filter{FilterType::Tent, 1.f};
    const int w = 4, h = 3;
    std::vector<float> weights(w * h, 0.5f), d_weights(w * h, -0.1f);
    EXPECT_EQ(check_weight_image(filter, weights.data(), d_weights.data(), w, h), "");
    // Pixels are stored row by row, so index 2 * 4 + 1 = 9 is x = 1, y = 2. The message gives x
    // first.
    weights[2 * w + 1] = 0.f;
    EXPECT_TRUE(mentions(check_weight_image(filter, weights.data(), nullptr, w, h),
                         "leaves pixel (1, 2) with no filter weight"));
    weights[2 * w + 1] = inf_f;
    EXPECT_TRUE(
        mentions(check_weight_image(filter, weights.data(), nullptr, w, h), "pixel (1, 2) a filter weight sum"));
    // The weight is repaired before the derivative is spoiled, so that the next message can come
    // from nothing but the derivative image. Index 4 + 3 = 7 is pixel (3, 1).
    weights[2 * w + 1] = 0.5f;
    d_weights[w + 3] = nan_f;
    EXPECT_TRUE(mentions(check_weight_image(filter, weights.data(), d_weights.data(), w, h),
                         "pixel (3, 1) a radius derivative"));
    // The derivative image is checked only when it was formed.
    EXPECT_EQ(check_weight_image(filter, weights.data(), nullptr, w, h), "");
}

// The weight scan runs in blocks and chunks on the pool: on images of one short block to
// many chunks, with one or two bad pixels at the ends of blocks and chunks, it must name
// the pixel a plain scan finds first.
TEST(RenderChecks, WeightImageScanFindsThePlainScansFirstBadPixel) {
    const Filter filter{FilterType::Box, 0.5f};
    struct Case {
        int width, height;
        std::vector<int64_t> bad;
        bool with_derivative;
    };
    // The bad indices sit at the last pixel of an image or on either side of a multiple of 1024 or
    // 65536. Some pairs list the later pixel first, and the empty list must give no message.
    const Case cases[] = {
        {7, 3, {20}, false},
        {512, 512, {}, true},
        {512, 512, {262143}, false},
        {512, 512, {1023, 1024}, true},
        {512, 512, {65536 * 3 + 5, 65535}, true},
        {600, 501, {300599, 299999}, false},
        {600, 501, {131072, 131071}, true},
    };
    for (const Case& c : cases) {
        for (const int kind : {0, 1, 2}) {  // weight 0, weight inf, derivative NaN
            // Without a derivative image there is nowhere the check could see a NaN derivative, so
            // that combination is left out.
            if (kind == 2 && !c.with_derivative) continue;
            const int64_t n = int64_t(c.width) * c.height;
            std::vector<float> weights(size_t(n), 16.f), d_weights(size_t(n), -64.f);
            for (const int64_t q : c.bad) {
                (kind == 2 ? d_weights : weights)[size_t(q)] = kind == 0 ? 0.f : kind == 1 ? inf_f : nan_f;
            }
            // This serial scan supplies the expected answer. The negated comparison catches NaN as
            // well as zero and negative weights. Reading d_weights is harmless when the check gets
            // no derivative image, because those cases leave it at its finite fill value.
            int64_t first = -1;
            for (int64_t q = 0; q < n && first < 0; q++) {
                if (!(weights[size_t(q)] > 0) || !std::isfinite(weights[size_t(q)]) ||
                    !std::isfinite(d_weights[size_t(q)])) {
                    first = q;
                }
            }
            // The pool is started and shut down around each check, so the same data is scanned
            // with one thread and with four and must name the same pixel.
            for (const int threads : {1, 4}) {
                parallel_init(threads);
                const std::string found =
                    check_weight_image(filter, weights.data(), c.with_derivative ? d_weights.data() : nullptr,
                                       c.width, c.height);
                parallel_cleanup();
                SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", kind " << kind << ", "
                                                << threads << " threads: " << found);
                if (first < 0) {
                    EXPECT_EQ(found, "");
                } else {
                    // The brackets make the match exact, so that (5, 1) cannot match (5, 12). For
                    // width 600, index 299999 is pixel (599, 499).
                    EXPECT_TRUE(mentions(found, "pixel (" + std::to_string(first % c.width) + ", " +
                                                    std::to_string(first / c.width) + ")"));
                }
            }
        }
    }
}

TEST(RenderChecks, OutputScanNamesElementAndFloat) {
    std::vector<float> image(4 * 6, 1.f);
    EXPECT_EQ(check_output_finite(image.data(), 6, 4, "render_image"), "");
    EXPECT_EQ(check_output_finite(nullptr, 6, 4, "render_image"), "");
    // The image holds 6 elements of 4 floats. Index 4 * 5 + 2 = 22 lies in element 5, and the
    // message counts the float from the start of the buffer, not within the element.
    image[4 * 5 + 2] = -inf_f;
    EXPECT_TRUE(mentions(check_output_finite(image.data(), 6, 4, "render_image"),
                         "render_image holds a non-finite value at element 5 (float 22)"));
}

// Every kind of derivative record is scanned and named by shape, group or filter.
TEST(RenderChecks, SceneDerivativeScanCoversEveryRecord) {
    // The scene has each shape kind once, and a constant, a linear and a radial paint. The casts
    // below are unchecked and rely on the paint types given to these two groups, so change both
    // together.
    SceneBuilder b(20, 20);
    const int c = b.add_circle(3, {5, 5});
    const int e = b.add_ellipse({2, 3}, {10, 10});
    const int r = b.add_rect({1, 1}, {4, 6});
    const int p = b.add_path(PathDesc{{0, 0, 0}, {1, 1, 8, 2, 4, 9}, {1, 1, 1}, true, false});
    b.add_group({c, e}, b.linear({0, 0}, {1, 0}, {0, 1}, {1, 0, 0, 1, 0, 0, 1, 1}), b.constant({0, 0, 0, 1}));
    b.add_group({r, p}, b.constant({1, 0, 0, 1}), b.radial({5, 5}, {2, 2}, {0, 1}, {1, 1, 1, 1, 0, 0, 0, 1}));
    std::unique_ptr<Scene> scene = b.build();
    EXPECT_EQ(check_scene_derivatives_finite(*scene), "");

    struct Poison {
        const char* expected;
        float* slot;
    };
    Scene& s = *scene;
    auto& d_path = *static_cast<Path*>(s.d_shapes[p].ptr);
    auto& d_fill = *static_cast<LinearGradient*>(s.d_shape_groups[0].fill_color);
    auto& d_stroke = *static_cast<RadialGradient*>(s.d_shape_groups[1].stroke_color);
    auto& d_black = *static_cast<Constant*>(s.d_shape_groups[0].stroke_color);
    auto& d_red = *static_cast<Constant*>(s.d_shape_groups[1].fill_color);
    // Several slots are the last entry of their array: points[5] of three points, thickness[2] of
    // three radii, stop_colors[7] of two RGBA stops. A scan that stops one entry short fails here.
    const std::vector<Poison> poisons = {
        {"derivative of shape 0", &static_cast<Circle*>(s.d_shapes[c].ptr)->radius},
        {"derivative of shape 1", &static_cast<Ellipse*>(s.d_shapes[e].ptr)->center.y},
        {"derivative of shape 2", &static_cast<Rect*>(s.d_shapes[r].ptr)->p_max.x},
        {"derivative of shape 3", &d_path.points[5]},
        {"derivative of shape 3", &d_path.thickness[2]},
        {"derivative of shape 1", &s.d_shapes[e].stroke_width},
        {"transform derivative of shape group 1", &s.d_shape_groups[1].shape_to_canvas(1, 2)},
        {"fill paint derivative of shape group 0", &d_fill.stop_colors[7]},
        {"fill paint derivative of shape group 0", &d_fill.end.x},
        {"stroke paint derivative of shape group 0", &d_black.color.w},
        {"fill paint derivative of shape group 1", &d_red.color.x},
        {"stroke paint derivative of shape group 1", &d_stroke.stop_offsets[1]},
        {"filter radius derivative", &s.d_filter->radius},
    };
    // Each slot gets its value back before the next is poisoned. Otherwise an earlier NaN could be
    // reported in place of the one under test.
    for (const Poison& poison : poisons) {
        const float saved = *poison.slot;
        *poison.slot = nan_f;
        EXPECT_TRUE(mentions(check_scene_derivatives_finite(s), poison.expected)) << poison.expected;
        *poison.slot = saved;
    }
    EXPECT_EQ(check_scene_derivatives_finite(s), "");
}

}  // namespace
