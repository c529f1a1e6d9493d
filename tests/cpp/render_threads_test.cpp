// render() on every core against render() on one: the images must agree to the last
// bit up to the order of the atomic float additions, and the backward pass (interior and
// boundary terms) up to that summation order. Run under ThreadSanitizer this is also the
// data-race check of the whole pipeline: kernels, compositing, paints and accumulation.
#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "core/parallel.h"
#include "engine/pelmora.h"
#include "scene_builder.h"

namespace {

struct RenderResult {
    std::vector<float> image, sdf, d_background, d_translation;
    float d_radius = 0.f, d_filter_radius = 0.f;
    std::vector<float> d_points;
};

std::shared_ptr<Scene> build_scene(FilterType filter = FilterType::Tent) {
    SceneBuilder b(40, 30);
    const int c = b.add_circle(7, {14, 12}, 1.5f);
    const int r = b.add_rect({20, 8}, {34, 22});
    const int p = b.add_path(PathDesc{{2}, {4, 26, 12, 14, 26, 30, 36, 18}, {}, false, false}, 1.f);
    b.add_group({c}, b.constant({0.9f, 0.2f, 0.1f, 0.8f}), b.constant({0, 0, 0, 1}));
    b.add_group({r}, b.linear({20, 8}, {34, 22}, {0, 1}, {0, 0, 1, 1, 1, 1, 0, 0.6f}));
    b.add_group({p}, {}, b.constant({0.1f, 0.7f, 0.2f, 1}));
    // The rectangle is clipped by an unpainted ellipse: the clip tests, the clip outline's
    // boundary samples and the exact clip regions run on the pool too.
    const int e = b.add_ellipse({9, 6}, {26, 16});
    b.groups[1].clip_group_id = b.add_group({e}, {});
    b.filter = Filter{filter, filter == FilterType::Box ? 0.5f : 1.f};
    return std::shared_ptr<Scene>(b.build().release());
}

// Odd sizes: the blocks of 256 samples do not divide evenly. Calls this small run their
// set-up (and the exact passes) on the calling thread alone; the larger sizes spread them.
struct ImageSize {
    int w, h;
};
constexpr ImageSize kSmall{37, 29}, kSpread{131, 97}, kExactSpread{257, 193};

// Exact coverage needs the box filter of radius 0.5.
RenderResult render_once(FilterType filter = FilterType::Tent, RenderCoverage coverage = RenderCoverage::Sampled,
                         ImageSize size = kSmall) {
    const int w = size.w, h = size.h;
    RenderResult out;
    out.image.assign(size_t(w) * h * 4, 0.f);
    out.sdf.assign(size_t(w) * h, 0.f);
    out.d_background.assign(size_t(w) * h * 4, 0.f);
    out.d_translation.assign(size_t(w) * h * 2, 0.f);
    std::vector<float> background(size_t(w) * h * 4, 0.5f);
    std::vector<float> d_image(size_t(w) * h * 4), d_sdf(size_t(w) * h, 0.01f);
    for (size_t i = 0; i < d_image.size(); i++) d_image[i] = std::sin(0.37f * float(i));

    const bool exact = coverage == RenderCoverage::Exact;
    std::shared_ptr<Scene> forward = build_scene(filter);
    // Distances stay sampled (atomic sums) in both modes; the exact run leaves them out.
    render(forward, background.data(), out.image.data(), exact ? nullptr : out.sdf.data(), w, h, 3, 3, 7, nullptr,
           nullptr, nullptr, nullptr, false, nullptr, 0, coverage);
    std::shared_ptr<Scene> backward = build_scene(filter);
    render(backward, background.data(), nullptr, nullptr, w, h, 3, 3, 7, out.d_background.data(), d_image.data(),
           exact ? nullptr : d_sdf.data(), out.d_translation.data(), false, nullptr, 0, coverage);
    out.d_radius = backward->get_d_shape(0).as_circle().radius;
    out.d_filter_radius = backward->get_d_filter_radius();
    Path d_path = backward->get_d_shape(2).as_path();
    out.d_points.assign(d_path.points, d_path.points + 2 * d_path.num_points);
    return out;
}

RenderResult render_on_one_cpu(FilterType filter, RenderCoverage coverage = RenderCoverage::Sampled,
                               ImageSize size = kSmall) {
    cpu_set_t saved, one;
    sched_getaffinity(0, sizeof(saved), &saved);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    }
    sched_setaffinity(0, sizeof(one), &one);
    RenderResult r = render_once(filter, coverage, size);
    sched_setaffinity(0, sizeof(saved), &saved);
    return r;
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tol, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_NEAR(a[i], b[i], tol * (1.f + std::fabs(b[i]))) << what << " at " << i;
    }
}

// Tent: the interior radius derivative; Box: the support-edge kernel and its per-pixel
// and per-sample scratch images.
TEST(RenderThreads, AllCoresAgreeWithOneCore) {
    for (FilterType filter : {FilterType::Tent, FilterType::Box}) {
        SCOPED_TRACE(filter == FilterType::Box ? "box" : "tent");
        const RenderResult serial = render_on_one_cpu(filter);
        const RenderResult parallel = render_once(filter);
        expect_close(parallel.image, serial.image, 1e-5f, "image");
        expect_close(parallel.sdf, serial.sdf, 1e-5f, "sdf");
        expect_close(parallel.d_background, serial.d_background, 1e-5f, "d_background");
        expect_close(parallel.d_translation, serial.d_translation, 1e-3f, "d_translation");
        expect_close(parallel.d_points, serial.d_points, 1e-3f, "d_points");
        EXPECT_NEAR(parallel.d_radius, serial.d_radius, 1e-3f * (1.f + std::fabs(serial.d_radius)));
        EXPECT_NEAR(parallel.d_filter_radius, serial.d_filter_radius,
                    1e-3f * (1.f + std::fabs(serial.d_filter_radius)));
        EXPECT_NE(serial.d_radius, 0.f);
        EXPECT_NE(serial.d_filter_radius, 0.f);
    }
}

// Callers on several threads take turns inside render(); each gets what a lone call
// gets (up to the summation order).
TEST(RenderThreads, CallsFromSeveralThreadsAgreeWithOneCall) {
    const RenderResult alone = render_once();
    std::vector<RenderResult> results(3);
    std::vector<std::thread> callers;
    for (RenderResult& r : results) {
        callers.emplace_back([&r] { r = render_once(); });
    }
    for (std::thread& t : callers) {
        t.join();
    }
    for (const RenderResult& r : results) {
        expect_close(r.image, alone.image, 1e-5f, "image");
        expect_close(r.d_points, alone.d_points, 1e-3f, "d_points");
        EXPECT_NEAR(r.d_radius, alone.d_radius, 1e-3f * (1.f + std::fabs(alone.d_radius)));
    }
}

// A poll that says stop makes render throw Cancelled; the next call renders normally.
TEST(RenderThreads, CancelledRenderLeavesTheModuleUsable) {
    const int w = 256, h = 256;  // 16.7 M samples: far longer than the first poll's 50 ms
    std::vector<float> image(size_t(w) * h * 4, 0.f);
    {
        ScopedCancelPoll poll([] { return true; });
        EXPECT_THROW(render(build_scene(), nullptr, image.data(), nullptr, w, h, 16, 16, 1, nullptr, nullptr,
                            nullptr, nullptr, false, nullptr, 0),
                     Cancelled);
    }
    const RenderResult after = render_once();
    const RenderResult again = render_once();
    expect_close(after.image, again.image, 1e-5f, "image");
}

// Bit patterns, so that -0 and +0 (and NaN payloads) count as different.
void expect_bits_equal(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
}

void expect_identical(const RenderResult& a, const RenderResult& b) {
    expect_bits_equal(a.image, b.image, "image");
    expect_bits_equal(a.sdf, b.sdf, "sdf");
    expect_bits_equal(a.d_background, b.d_background, "d_background");
    expect_bits_equal(a.d_translation, b.d_translation, "d_translation");
    expect_bits_equal(a.d_points, b.d_points, "d_points");
    EXPECT_EQ(std::memcmp(&a.d_radius, &b.d_radius, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&a.d_filter_radius, &b.d_filter_radius, sizeof(float)), 0);
}

// Sums are formed in an order fixed by the image and the scene, not by the threads:
// repeated calls, one core and all cores, and calls running concurrently from several
// threads all give the same bits.
// (The box filter adds the support-edge part of the radius derivative.)
TEST(RenderThreads, ResultsAreBitIdenticalWhateverTheThreads) {
    for (const ImageSize size : {kSmall, kSpread})
    for (FilterType filter : {FilterType::Tent, FilterType::Box}) {
        SCOPED_TRACE(size.w);
        const RenderResult serial = render_on_one_cpu(filter, RenderCoverage::Sampled, size);
        const RenderResult first = render_once(filter, RenderCoverage::Sampled, size);
        expect_identical(first, serial);
        expect_identical(render_once(filter, RenderCoverage::Sampled, size), first);
        std::vector<RenderResult> concurrent(4);
        std::vector<std::thread> callers;
        for (RenderResult& r : concurrent) {
            callers.emplace_back([&r, filter, size] { r = render_once(filter, RenderCoverage::Sampled, size); });
        }
        for (std::thread& t : callers) {
            t.join();
        }
        for (const RenderResult& r : concurrent) {
            expect_identical(r, first);
        }
    }
}

// Exact coverage sums every derivative in a fixed order: all bits agree.
TEST(RenderThreads, ExactCoverageIsTheSameBitsOnAllCoresAndOne) {
    const RenderResult serial = render_on_one_cpu(FilterType::Box, RenderCoverage::Exact, kExactSpread);
    const RenderResult parallel = render_once(FilterType::Box, RenderCoverage::Exact, kExactSpread);
    EXPECT_EQ(parallel.image, serial.image);
    EXPECT_EQ(parallel.d_background, serial.d_background);
    EXPECT_EQ(parallel.d_points, serial.d_points);
    EXPECT_EQ(parallel.d_radius, serial.d_radius);
    EXPECT_EQ(parallel.d_translation, serial.d_translation);
    EXPECT_NE(serial.d_radius, 0.f);
}

}  // namespace
