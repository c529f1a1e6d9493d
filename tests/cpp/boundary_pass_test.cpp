// The two edge kernels on hand-made inputs: reproducibility of the boundary samples,
// which samples stay invalid, and where the edge kernel writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "diff/boundary_pass.h"
#include "scene_builder.h"

namespace {

std::vector<BoundarySample> draw(const SceneData& sd, uint64_t seed, int n) {
    std::vector<BoundarySample> samples(n);
    std::vector<int> ids(n);
    sample_boundary_kernel kernel{sd, seed, samples.data(), ids.data()};
    for (int i = 0; i < n; i++) {
        kernel(i);
        EXPECT_EQ(ids[i], i);
    }
    return samples;
}

TEST(BoundaryPass, SameSeedSameSamplesOtherSeedOthers) {
    SceneBuilder in(20, 20);
    const int c = in.add_circle(5.f, Vector2f(10.f, 10.f), 1.f);
    const int p = in.add_path(PathDesc{{1, 0}, {2, 2, 8, 1, 9, 7}, {}, true, false}, 0.5f);
    const PaintRef red = in.constant(Vector4f(1.f, 0.f, 0.f, 1.f));
    in.add_group({c, p}, red, red);
    const auto scene = in.build();
    const SceneData sd = get_scene_data(*scene);
    const auto a = draw(sd, 11, 500), b = draw(sd, 11, 500), other = draw(sd, 12, 500);
    int differ = 0;
    for (int i = 0; i < 500; i++) {
        ASSERT_EQ(a[i].shape_id, b[i].shape_id);
        if (a[i].shape_id < 0) continue;
        EXPECT_EQ(a[i].pt, b[i].pt);
        EXPECT_EQ(a[i].pdf, b[i].pdf);
        differ += !(a[i].pt == other[i].pt);
    }
    EXPECT_GT(differ, 450);
}

TEST(BoundaryPass, ZeroProbabilityAndUngroupedShapesAreNeverDrawn) {
    SceneBuilder in(20, 20);
    const int dot = in.add_circle(0.f, Vector2f(3.f, 3.f), 1.f);  // outline length 0
    const int ring = in.add_circle(4.f, Vector2f(10.f, 10.f));
    in.add_circle(2.f, Vector2f(5.f, 5.f));  // in no group
    in.add_filled_group({dot, ring});
    const auto scene = in.build();
    const auto samples = draw(get_scene_data(*scene), 3, 2000);
    for (const BoundarySample& s : samples) {
        EXPECT_TRUE(s.shape_id == ring) << s.shape_id;
    }
}

// A filled circle of radius 4 on a 16 x 16 canvas.
std::unique_ptr<Scene> circle_scene(Vector2f center) {
    SceneBuilder in(16, 16);
    in.add_filled_group({in.add_circle(4.f, center)});
    return in.build();
}

// The edge kernel on the one sample `s` of that canvas, with unit weights and image
// derivatives; returns the translation derivative image.
std::vector<float> run_edge_kernel(const SceneData& sd, const BoundarySample& s) {
    const int id = 0;
    std::vector<float> weight(16 * 16, 1.f), d_image(16 * 16 * 4, 1.f), d_translation(16 * 16 * 2, 0.f);
    render_edge_kernel kernel{sd, nullptr, &s, &id, weight.data(), d_image.data(), d_translation.data(), 16, 16, 1, 1};
    kernel(0);
    return d_translation;
}

TEST(BoundaryPass, EdgeKernelWritesOnlyTheSamplesOwnPixel) {
    const auto scene = circle_scene(Vector2f(8.f, 8.f));
    const SceneData sd = get_scene_data(*scene);
    const int c = 0;
    BoundarySample s{};
    s.local_pt = Vector2f(12.f, 8.f);
    s.pt = Vector2f(12.f / 16, 8.f / 16);
    s.normal = Vector2f(1.f, 0.f);
    s.shape_group_id = 0;
    s.shape_id = c;
    s.data.base_normal = Vector2f(1.f, 0.f);
    s.pdf = 1.f / (6.2831855f * 4.f);
    const std::vector<float> d_translation = run_edge_kernel(sd, s);
    // Opaque black over transparent black jumps by (0, 0, 0, 1) outward-to-inward;
    // moving the edge out along +x raises the loss, and only pixel (12, 8) is written.
    for (int q = 0; q < 16 * 16; q++) {
        if (q == 8 * 16 + 12) {
            EXPECT_GT(d_translation[2 * q], 0.f);
            EXPECT_EQ(d_translation[2 * q + 1], 0.f);
        } else {
            EXPECT_EQ(d_translation[2 * q], 0.f) << q;
            EXPECT_EQ(d_translation[2 * q + 1], 0.f) << q;
        }
    }
    EXPECT_NEAR(static_cast<Circle*>(sd.d_shapes[c].ptr)->radius, d_translation[2 * (8 * 16 + 12)], 1e-6f);
}

// A sample outside the image, or less than a pixel left of it, is skipped: no pixel
// sample sees that part of the canvas.
TEST(BoundaryPass, SamplesOutsideTheImageAreSkipped) {
    const auto scene = circle_scene(Vector2f(0.f, 8.f));
    const SceneData sd = get_scene_data(*scene);
    const int c = 0;
    BoundarySample s{};
    s.local_pt = Vector2f(-0.5f, 8.f - 3.968627f);
    s.pt = Vector2f(-0.5f / 16, s.local_pt.y / 16);
    s.normal = normalize(s.local_pt - Vector2f(0.f, 8.f));
    s.shape_group_id = 0;
    s.shape_id = c;
    s.data.base_normal = s.normal;
    s.pdf = 0.1f;
    for (float v : run_edge_kernel(sd, s)) EXPECT_EQ(v, 0.f);
    EXPECT_EQ(static_cast<Circle*>(sd.d_shapes[c].ptr)->radius, 0.f);
}

}  // namespace
