// The forward passes a pixel at a time against the same kernels run sample by sample:
// the weight image, the weight pass's flags of pixels whose samples reach only
// themselves, and the rendered image must agree to the last bit, for box filters of
// radius 1/2 (the shortcuts) and others, sample counts with and without inner strata or
// powers of two, and images smaller and larger than the canvas. The interior backward
// pass a pixel at a time against the same kernel run sample by sample, with pixel,
// background and translation derivatives: equal images, J_q, colour stores, radius
// and translation derivatives, and paint and background derivatives equal up to the
// rounding of their sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "core/accumulation.h"
#include "core/parallel.h"
#include "engine/kernels.h"
#include "engine/pixel_backward.h"
#include "engine/row_bands.h"
#include "engine/sample_jitter.h"
#include "engine/side_strata.h"
#include "engine/support_edge.h"
#include "engine/tiles.h"
#include "random_paints.h"
#include "scene_builder.h"

namespace {

// Overlapping circles, rectangles, closed blobs (one rotated, one even-odd), round
// strokes, a gradient fill and a clipped group.
// With `gradients`, two of every three paints are gradients of every kind (the pixels that
// evaluate their paints for all samples together).
std::unique_ptr<Scene> mixed_scene(int canvas, const Filter& filter, bool gradients = false) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    SceneBuilder b(canvas, canvas);
    int paints = 0;
    auto colour = [&] {
        if (gradients && paints++ % 3 != 0) {
            return random_gradient(b, rng, canvas);
        }
        return b.constant(Vector4f(u(rng), u(rng), u(rng), 0.4f + 0.6f * u(rng)));
    };
    for (int i = 0; i < 18; i++) {
        const Vector2f c(u(rng) * canvas, u(rng) * canvas);
        const float r = (0.08f + 0.25f * u(rng)) * canvas;
        int shape;
        if (i % 3 == 0) {
            shape = b.add_circle(r, c, 1.5f);
        } else if (i % 3 == 1) {
            shape = b.add_rect(c - Vector2f(r, 0.5f * r), c + Vector2f(0.7f * r, r), 1.f);
        } else {
            PathDesc d;
            const int n = 4 + i % 3;
            for (int k = 0; k < 3 * n; k++) {
                const float a = 6.2831853f * (float(k) + 0.8f * u(rng)) / float(3 * n);
                const float rr = r * (0.6f + 0.8f * u(rng));
                d.points.push_back(c.x + rr * std::cos(a));
                d.points.push_back(c.y + rr * std::sin(a));
            }
            d.kinds.assign(size_t(n), 2);
            shape = b.add_path(d, 0.5f + 2.f * u(rng));
        }
        Matrix3x3f m = Matrix3x3f::identity();
        if (i == 5) {
            const float a = 0.7f, ca = std::cos(a), sa = std::sin(a);
            m = Matrix3x3f(ca, -sa, c.x - ca * c.x + sa * c.y, sa, ca, c.y - sa * c.x - ca * c.y, 0, 0, 1);
        }
        const PaintRef fill = i == 7 ? b.linear(c - r, c + r, {0.f, 1.f}, {1, 0, 0, 1, 0, 0, 1, 0.5f}) : colour();
        b.add_group({shape}, fill, i % 4 == 2 ? colour() : PaintRef{}, i % 5 == 4, m);
    }
    b.groups[9].clip_group_id = 3;
    b.filter = filter;
    return b.build();
}

struct Case {
    Filter filter;
    int nx, ny;
    int width, height;  // of the image; the canvas is 64 x 64
    bool gradients = false;
};

TEST(PixelPass, WeightsFlagsAndImagesEqualTheSampleBySamplePasses) {
    const Case cases[] = {
        {{FilterType::Box, 0.5f}, 4, 4, 64, 64},  {{FilterType::Box, 0.5f}, 3, 5, 64, 64},
        {{FilterType::Box, 0.5f}, 8, 8, 37, 37},  {{FilterType::Box, 0.5f}, 1, 1, 90, 90},
        {{FilterType::Box, 0.5f}, 2, 3, 64, 64},  {{FilterType::Box, 0.75f}, 4, 4, 64, 64},
        {{FilterType::Tent, 1.f}, 3, 3, 50, 50},  {{FilterType::Hann, 1.5f}, 2, 2, 64, 64},
        // Columns past 4096, where a sample of the last stratum often rounds onto the next
        // pixel's edge and reaches it; rows likewise, so that samples reach other rows.
        {{FilterType::Box, 0.5f}, 4, 4, 8000, 2},
        {{FilterType::Box, 0.5f}, 4, 4, 2, 8000},
        // Mostly gradient paints, up to the largest batch of samples evaluated together and
        // past it.
        {{FilterType::Box, 0.5f}, 4, 4, 64, 64, true},  {{FilterType::Box, 0.5f}, 8, 8, 37, 37, true},
        {{FilterType::Box, 0.5f}, 3, 5, 90, 90, true},  {{FilterType::Tent, 1.f}, 3, 3, 50, 50, true},
        {{FilterType::Box, 0.5f}, 9, 9, 20, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int(c.filter.type) << " radius " << c.filter.radius << ", "
                                        << c.nx << " x " << c.ny << " samples, image " << c.width << " x "
                                        << c.height << (c.gradients ? ", gradients" : ""));
        const auto scene = mixed_scene(64, c.filter, c.gradients);
        const SceneData sd = get_scene_data(*scene);
        const int w = c.width, h = c.height, spp = c.nx * c.ny;
        const uint64_t seed = 17;
        const int num_pixels = w * h;

        // Weights: every sample by itself, and a pixel at a time.
        std::vector<float> by_sample(size_t(num_pixels), 0.f), by_pixel(size_t(num_pixels), 0.f);
        std::vector<uint8_t> own_only(size_t(num_pixels), 7);
        weight_kernel samples_kernel{sd, by_sample.data(), w, h, c.nx, c.ny, seed, false, nullptr};
        weight_kernel pixels_kernel{sd, by_pixel.data(), w, h, c.nx, c.ny, seed, false, nullptr, own_only.data()};
        for (int idx = 0; idx < num_pixels * spp; idx++) samples_kernel(idx);
        for (int p = 0; p < num_pixels; p++) pixels_kernel.weigh_pixel(p);
        ASSERT_EQ(std::memcmp(by_sample.data(), by_pixel.data(), by_sample.size() * sizeof(float)), 0);
        // With the radius derivative W'_q as well, where the pixel pass takes it: the same
        // weights, flags and derivative sums, also with rows as blocks.
        const bool derivative_by_pixel = weight_kernel::weighs_derivative_by_pixel(c.filter, w, h, c.nx, c.ny);
        EXPECT_EQ(derivative_by_pixel, c.filter.type == FilterType::Box && c.filter.radius == 0.5f);
        if (derivative_by_pixel) {
            std::vector<float> weights_d[3], d_weights[3];
            std::vector<uint8_t> flags_d[2];
            for (int run = 0; run < 3; run++) {
                weights_d[run].assign(size_t(num_pixels), 0.f);
                d_weights[run].assign(size_t(num_pixels), 0.f);
                if (run > 0) flags_d[run - 1].assign(size_t(num_pixels), 7);
                const weight_kernel kd{sd, weights_d[run].data(), w, h, c.nx, c.ny, seed, false,
                                       d_weights[run].data(), run > 0 ? flags_d[run - 1].data() : nullptr};
                if (run == 0) {
                    for (int idx = 0; idx < num_pixels * spp; idx++) kd(idx);
                } else if (run == 1) {
                    for (int p = 0; p < num_pixels; p++) kd.weigh_pixel(p);
                } else {
                    run_spilling_rows(w, h, int64_t(w) * spp, 1, [&](int64_t begin, int64_t end, RowSpill& spill) {
                        for (int64_t q = begin / spp; q < end / spp; q++) kd.weigh_pixel(int(q), &spill);
                    });
                }
            }
            for (int run = 1; run < 3; run++) {
                ASSERT_EQ(std::memcmp(weights_d[0].data(), weights_d[run].data(), size_t(num_pixels) * 4), 0) << run;
                ASSERT_EQ(std::memcmp(d_weights[0].data(), d_weights[run].data(), size_t(num_pixels) * 4), 0) << run;
                ASSERT_EQ(flags_d[run - 1], own_only) << run;
            }
            ASSERT_EQ(std::memcmp(weights_d[0].data(), by_sample.data(), size_t(num_pixels) * 4), 0);
        }

        // The flags against each sample's support, found from its position.
        int flagged = 0;
        for (int p = 0; p < num_pixels; p++) {
            bool alone = true;
            for (int s = 0; s < spp; s++) {
                int x, y;
                const Vector2f pt = kernels_detail::pixel_sample_position(p * spp + s, w, c.nx, c.ny, seed, false,
                                                                          x, y);
                for_each_support_pixel(c.filter.radius, w, h, x, y, pt,
                                       [&](int q, float, float) { alone = alone && q == p; });
            }
            ASSERT_EQ(own_only[size_t(p)], alone ? 1 : 0) << "pixel " << p;
            flagged += alone;
        }
        if (c.filter.type == FilterType::Box && c.filter.radius == 0.5f) {
            EXPECT_GT(flagged, num_pixels * 9 / 10);
            if (c.width > 4096 || c.height > 4096) {
                EXPECT_LT(flagged, num_pixels);
            }
        } else {
            EXPECT_EQ(flagged, 0);
        }

        // Images over a background, sample by sample through the tiles and a pixel at a time.
        const SceneTiles tiles = build_scene_tiles(sd, w, h);
        std::vector<float> background(size_t(num_pixels) * 4);
        for (size_t i = 0; i < background.size(); i++) background[i] = 0.25f + 0.5f * float(i % 7) / 7.f;
        std::vector<float> image_samples(size_t(num_pixels) * 4, 0.f), image_pixels(size_t(num_pixels) * 4, 0.f);
        render_kernel k{};
        k.scene = sd;
        k.background_image = background.data();
        k.weight_image = by_sample.data();
        k.width = w;
        k.height = h;
        k.num_samples_x = c.nx;
        k.num_samples_y = c.ny;
        k.seed = seed;
        k.tiles = &tiles;
        k.render_image = image_samples.data();
        for (int idx = 0; idx < num_pixels * spp; idx++) k(idx);
        k.render_image = image_pixels.data();
        k.own_only_pixels = own_only.data();
        ASSERT_TRUE(k.renders_by_pixel());
        k.render_pixels(0, num_pixels);
        for (int p = 0; p < num_pixels; p++) {
            ASSERT_EQ(std::memcmp(&image_samples[size_t(4 * p)], &image_pixels[size_t(4 * p)], 4 * sizeof(float)), 0)
                << "pixel " << p % w << ", " << p / w << ": (" << image_samples[size_t(4 * p)] << ", ...) by sample, ("
                << image_pixels[size_t(4 * p)] << ", ...) by pixel";
        }

        // Rows as blocks of one phase, additions to other rows made afterwards: the same
        // weights (a box's are all equal), the by-sample image up to the order of the
        // spilled additions, and the same bits on one thread and on four.
        if (!rows_spill_rarely(c.filter.radius)) {
            continue;
        }
        std::vector<float> spilled_weights(size_t(num_pixels), 0.f);
        std::vector<uint8_t> spilled_own_only(size_t(num_pixels), 7);
        weight_kernel spilling{sd, spilled_weights.data(), w, h, c.nx, c.ny, seed, false, nullptr,
                               spilled_own_only.data()};
        run_spilling_rows(w, h, int64_t(w) * spp, 1, [&](int64_t begin, int64_t end, RowSpill& spill) {
            for (int64_t q = begin / spp; q < end / spp; q++) spilling.weigh_pixel(int(q), &spill);
        });
        ASSERT_EQ(std::memcmp(by_sample.data(), spilled_weights.data(), by_sample.size() * sizeof(float)), 0);
        ASSERT_EQ(own_only, spilled_own_only);
        std::vector<float> images[2];
        for (int run = 0; run < 2; run++) {
            if (run == 1) parallel_init(4);
            images[run].assign(size_t(num_pixels) * 4, 0.f);
            k.render_image = images[run].data();
            run_spilling_rows(w, h, int64_t(w) * spp, 1, [&](int64_t begin, int64_t end, RowSpill& spill) {
                k.render_pixels(begin / spp, end / spp, &spill);
            });
            if (run == 1) parallel_cleanup();
        }
        ASSERT_EQ(std::memcmp(images[0].data(), images[1].data(), images[0].size() * sizeof(float)), 0);
        for (size_t i = 0; i < images[0].size(); i++) {
            ASSERT_NEAR(images[0][i], image_samples[i], 1e-6f) << "pixel " << i / 4 % size_t(w) << ", " << i / 4 / size_t(w);
        }
    }
}

// The weight pass takes an edge stratum whose jitter bits keep their margin from 0 and
// 2^23 to lie strictly inside its pixel without computing its position: every such
// jitter next to the margin (where a wrong bound fails first) and random ones further in,
// on pixels at both ends and the middle of sides up to 8192, must give a position the
// float arithmetic puts strictly between the pixel's sides.
TEST(PixelPass, JitterBitsClearOfTheMarginKeepTheSampleInsideItsPixel) {
    const int counts[] = {1, 2, 3, 4, 5, 8, 16, 255, 256};
    const int sizes[] = {1, 2, 37, 512, 4096, 4097, 8000, 8192};
    constexpr uint32_t kOne = uint32_t(1) << 23;
    std::mt19937 rng(3);
    for (const int n : counts) {
        for (const int size : sizes) {
            const uint32_t margin = kernels_detail::stratum_border_margin(n, size);
            std::vector<uint32_t> jitters;
            for (uint32_t d = 0; d < 4096; d++) {
                jitters.push_back(margin + d);
                if (margin + d <= kOne) jitters.push_back(kOne - margin - d);
            }
            for (int i = 0; i < 4096; i++) jitters.push_back(rng() % kOne);
            int clear = 0, tested = 0;
            for (const int x : {0, 1, size / 2, size - 1}) {
                for (const int s : {0, n - 1}) {
                    for (const uint32_t u : jitters) {
                        if (u >= kOne) continue;
                        tested++;
                        if (!kernels_detail::stratum_clear_of_border(u, s, n, margin)) {
                            continue;
                        }
                        clear++;
                        const float pos = kernels_detail::stratum_coordinate(x, s, n, float(u) * (1.f / float(kOne)));
                        ASSERT_TRUE(pos > float(x) && pos < float(x + 1))
                            << n << " strata, side " << size << ", pixel " << x << ", stratum " << s << ", bits " << u
                            << ": position " << pos;
                    }
                }
            }
            // The shortcut must also apply: on sides up to 8192 with up to 16 strata nearly
            // every random jitter keeps its margin.
            if (n <= 16) {
                EXPECT_GT(clear, tested / 4) << n << " strata, side " << size;
            }
        }
    }
}

// The weight pass tests the side strata of a run of pixels at once (four draws side by
// side where the machine has AVX2): each pixel's flag must be side_strata_clear's, in both
// forms, for sample counts with one, two and many strata per side, the weight pass's own
// margins and margins so wide that about one stratum in twenty (or every one) fails, seeds
// whose states wrap around 2^64, and runs starting anywhere up to the last sample index.
TEST(PixelPass, SideStrataRunTestEqualsThePixelByPixelTest) {
    constexpr uint32_t kOne = uint32_t(1) << 23;
    const int counts[][2] = {{1, 1}, {4, 4}, {3, 5}, {2, 1}, {1, 7}, {8, 8}, {16, 3}};
    const uint64_t seeds[] = {0, 17, 0xfedcba9876543210ULL};
    constexpr int kCount = 300;
    for (const auto& c : counts) {
        const int nx = c[0], ny = c[1], spp = nx * ny;
        for (const uint64_t seed : seeds) {
            const SampleJitter jitter(seed);
            for (const int first_pixel : {0, 1, 12345, INT_MAX / spp - kCount}) {
                // Also the widest margins that keep the first pixel clear (its nearest side
                // stratum exactly on the bound), and one more on either axis, which must not.
                const int idx0 = first_pixel * spp;
                uint32_t tight_x = kOne, tight_y = kOne;
                for (int row = idx0; row < idx0 + spp; row += nx) {
                    tight_x = std::min({tight_x, jitter.first_bits(row), kOne - jitter.first_bits(row + nx - 1)});
                }
                for (int sx = 0; sx < nx; sx++) {
                    tight_y = std::min({tight_y, jitter.second_bits(idx0 + sx),
                                        kOne - jitter.second_bits(idx0 + (ny - 1) * nx + sx)});
                }
                const uint32_t margins[][2] = {
                    {kernels_detail::stratum_border_margin(nx, 512), kernels_detail::stratum_border_margin(ny, 8192)},
                    {kOne / 20, kOne / 20},
                    {kOne / 20, 0},
                    {0, kOne + 1},
                    {tight_x, tight_y},
                    {tight_x + 1, tight_y},
                    {tight_x, tight_y + 1}};
                for (size_t row = 0; row < std::size(margins); row++) {
                    const uint32_t* m = margins[row];
                    SCOPED_TRACE(testing::Message() << nx << " x " << ny << " strata, margins " << m[0] << ", " << m[1]
                                                    << ", seed " << seed << ", first pixel " << first_pixel);
                    std::vector<uint8_t> expected(kCount);
                    for (int i = 0; i < kCount; i++) {
                        expected[size_t(i)] = kernels_detail::side_strata_clear(jitter, (first_pixel + i) * spp, nx,
                                                                                ny, m[0], m[1]);
                    }
                    SideStrataTest test(jitter, nx, ny, m[0], m[1]);
                    const bool has_avx2 = test.vectorised;
                    for (const bool vectorised : {false, true}) {
                        if (vectorised && !has_avx2) continue;
                        test.vectorised = vectorised;
                        std::vector<uint8_t> flags(kCount, 7);
                        test.clear_flags(first_pixel * spp, kCount, flags.data());
                        ASSERT_EQ(flags, expected) << (vectorised ? "AVX2" : "one at a time");
                    }
                    if (row >= 4) {
                        ASSERT_EQ(expected[0], row == 4 ? 1 : 0);
                    }
                    // The wide margins must leave both answers, or the table shows nothing.
                    if (row == 1 && spp <= 16) {
                        int clear = 0;
                        for (const uint8_t f : expected) clear += f;
                        EXPECT_GT(clear, 0);
                        EXPECT_LT(clear, kCount);
                    }
                }
            }
        }
    }
}

// The support edge gives a pixel's own samples the box weight of radius 1/2 without their
// positions: every jitter at and next to both ends of its range and random ones, for every
// stratum count and pixels at both ends and the middle of sides up to 8192, must put the
// sample within 1/2 of its pixel's centre by the float offset the footprint walk computes.
TEST(PixelPass, OwnSamplesLieInTheirPixelsSupport) {
    const int counts[] = {1, 2, 3, 4, 5, 8, 16, 255, 256};
    const int sizes[] = {1, 2, 37, 512, 4096, 4097, 8000, 8192};
    constexpr uint32_t kOne = uint32_t(1) << 23;
    std::mt19937 rng(11);
    std::vector<uint32_t> jitters;
    for (uint32_t d = 0; d < 2048; d++) {
        jitters.push_back(d);
        jitters.push_back(kOne - 1 - d);
    }
    for (int i = 0; i < 2048; i++) jitters.push_back(rng() % kOne);
    const Filter box{FilterType::Box, 0.5f};
    for (const int n : counts) {
        for (const int size : sizes) {
            for (const int x : {0, 1, size / 2, size - 1}) {
                for (const int s : {0, 1 % n, n / 2, n - 1}) {
                    for (const uint32_t u : jitters) {
                        const float pos = kernels_detail::stratum_coordinate(x, s, n, float(u) * (1.f / float(kOne)));
                        ASSERT_EQ(compute_filter_weight(box, float(x) + 0.5f - pos, 0.f), 1.f)
                            << n << " strata, side " << size << ", pixel " << x << ", stratum " << s << ", bits " << u
                            << ": position " << pos;
                    }
                }
            }
        }
    }
}

// The jitter bits taken from the generator's affine states against the generator itself,
// for seeds with high bits set and indices up to the largest int.
TEST(PixelPass, JitterDrawsWithoutTheGeneratorEqualItsDraws) {
    const uint64_t seeds[] = {0, 1, 17, 0x853c49e6748fea9bULL, uint64_t(1) << 63, ~uint64_t(0)};
    std::mt19937 rng(11);
    std::vector<int> indices = {0, 1, 2, 3, 15, 16, 255, 65535, 1 << 30, INT_MAX - 1, INT_MAX};
    for (int i = 0; i < 2000; i++) indices.push_back(int(rng() & 0x7fffffffu));
    for (const uint64_t seed : seeds) {
        const SampleJitter jitter(seed);
        for (const int idx : indices) {
            pcg32_state generator = init_pcg32(idx, seed);
            const uint32_t first = next_pcg32(&generator) >> 9, second = next_pcg32(&generator) >> 9;
            ASSERT_EQ(jitter.first_bits(idx), first) << "seed " << seed << ", sample " << idx;
            ASSERT_EQ(jitter.second_bits(idx), second) << "seed " << seed << ", sample " << idx;
        }
    }
}

// Everything an interior backward pass writes.
struct BackwardOutputs {
    std::vector<float> derivatives;  // the scene's derivative records (one lane's copy)
    std::vector<float> image, d_background, d_translation, dot_mean, colours;
    std::vector<uint8_t> uniform;     // pixels whose colour went to pixel_colours instead
    std::vector<float> pixel_colours;
};

TEST(PixelPass, BackwardByPixelEqualsTheSampleBySamplePass) {
    const Case cases[] = {
        {{FilterType::Box, 0.5f}, 4, 4, 64, 64},
        {{FilterType::Box, 0.5f}, 3, 2, 45, 45},
        // Columns past 4096, where samples often round onto their pixel's side and reach
        // the neighbour.
        {{FilterType::Box, 0.5f}, 4, 4, 8000, 2},
        {{FilterType::Box, 0.75f}, 3, 3, 50, 50},
        {{FilterType::Tent, 1.f}, 2, 2, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int(c.filter.type) << " radius " << c.filter.radius << ", "
                                        << c.nx << " x " << c.ny << " samples, image " << c.width);
        const auto scene = mixed_scene(64, c.filter);
        const SceneData sd = get_scene_data(*scene);
        const int w = c.width, h = c.height, spp = c.nx * c.ny, num_pixels = w * h;
        const uint64_t seed = 23;
        std::vector<float> weights(size_t(num_pixels), 0.f), d_weights(size_t(num_pixels), 0.f);
        const weight_kernel wk{sd, weights.data(), w, h, c.nx, c.ny, seed, false, d_weights.data()};
        for (int idx = 0; idx < num_pixels * spp; idx++) wk(idx);
        const SceneTiles tiles = build_scene_tiles(sd, w, h);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> uniform(-0.25f, 1.f);
        std::vector<float> background(size_t(num_pixels) * 4), d_image(size_t(num_pixels) * 4);
        for (size_t i = 0; i < background.size(); i++) background[i] = 0.25f + 0.5f * float(i % 7) / 7.f;
        // Pixel derivatives of both signs, mostly positive (the sums of tens of thousands of
        // terms then keep their rounding relative to the result), and zero pixels.
        for (size_t i = 0; i < d_image.size(); i++) d_image[i] = (i / 4) % 11 == 3 ? 0.f : uniform(rng);

        // The weight pass's flags of pixels whose samples reach only themselves (box of
        // radius 1/2), which the pixel backward pass may use.
        std::vector<uint8_t> own_only(size_t(num_pixels), 0);
        const bool flagged = weight_kernel::weighs_derivative_by_pixel(c.filter, w, h, c.nx, c.ny);
        if (flagged) {
            std::vector<float> wp(size_t(num_pixels), 0.f), dwp(size_t(num_pixels), 0.f);
            const weight_kernel wpk{sd, wp.data(), w, h, c.nx, c.ny, seed, false, dwp.data(), own_only.data()};
            for (int p = 0; p < num_pixels; p++) wpk.weigh_pixel(p);
        }
        const auto run = [&](bool by_pixel, bool keep_uniform, bool use_flags = false) {
            BackwardOutputs o;
            o.uniform.assign(size_t(num_pixels), 0);
            o.pixel_colours.assign(size_t(num_pixels) * 4, -1.f);
            o.image.assign(size_t(num_pixels) * 4, 0.f);
            o.d_background.assign(size_t(num_pixels) * 4, 0.f);
            o.d_translation.assign(size_t(num_pixels) * 2, 0.f);
            o.dot_mean.assign(size_t(num_pixels), 0.f);
            o.colours.assign(size_t(num_pixels) * spp * 4, -1.f);
            const DerivativeLanes lanes(scene->buffer, scene->buffer_size, 1);
            {
                const AccumulationScope scope(AccumulationMode{lanes.lane(0), false});
                render_kernel k{};
                k.scene = sd;
                k.background_image = background.data();
                k.render_image = o.image.data();
                k.weight_image = weights.data();
                k.d_background_image = o.d_background.data();
                k.d_render_image = d_image.data();
                k.d_translation = o.d_translation.data();
                k.width = w;
                k.height = h;
                k.num_samples_x = c.nx;
                k.num_samples_y = c.ny;
                k.seed = seed;
                k.d_weight_image = d_weights.data();
                k.dot_mean_image = o.dot_mean.data();
                k.sample_colors = o.colours.data();
                k.tiles = &tiles;
                if (keep_uniform) {
                    k.uniform_pixels = o.uniform.data();
                    k.pixel_colors = o.pixel_colours.data();
                }
                if (use_flags) {
                    k.own_only_pixels = own_only.data();
                }
                EXPECT_TRUE(k.backward_by_pixel());
                if (by_pixel) {
                    backward_pixels(k, 0, num_pixels);
                } else {
                    for (int idx = 0; idx < num_pixels * spp; idx++) k(idx);
                }
            }
            const float* lane = lanes.lane(0)->data;
            o.derivatives.assign(lane, lane + scene->buffer_size / 4);
            return o;
        };
        const BackwardOutputs samples = run(false, false), pixels = run(true, false), again = run(true, false);

        const auto same_bits = [](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
            ASSERT_EQ(a.size(), b.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0) << what;
        };
        same_bits(samples.image, pixels.image, "image");
        same_bits(samples.dot_mean, pixels.dot_mean, "J_q");
        same_bits(samples.colours, pixels.colours, "sample colours");
        same_bits(samples.d_translation, pixels.d_translation, "translation derivatives");
        const size_t radius = size_t(reinterpret_cast<const uint8_t*>(&sd.d_filter->radius) - scene->buffer) / 4;
        EXPECT_EQ(std::memcmp(&samples.derivatives[radius], &pixels.derivatives[radius], sizeof(float)), 0)
            << samples.derivatives[radius] << " by sample, " << pixels.derivatives[radius] << " by pixel";
        // The same inputs give the same bits.
        same_bits(pixels.derivatives, again.derivatives, "paint derivatives, twice");
        same_bits(pixels.d_background, again.d_background, "background derivatives, twice");

        // Sums over the same terms in another grouping: within their rounding (a paint
        // covering much of the image sums some 60 000 terms in float, whose order moves the
        // result by about sqrt(n) roundings, 1.5e-5 relative).
        int differing = 0;
        const auto close = [&differing](const std::vector<float>& a, const std::vector<float>& b, const char* what) {
            float scale = 0.f;
            for (float v : a) scale = std::max(scale, std::fabs(v));
            EXPECT_GT(scale, 0.f) << what;
            for (size_t i = 0; i < a.size(); i++) {
                ASSERT_NEAR(a[i], b[i], 1e-6f * scale + 6e-5f * std::fabs(a[i])) << what << " entry " << i;
                differing += a[i] != b[i];
            }
        };
        close(samples.derivatives, pixels.derivatives, "paint derivatives");
        close(samples.d_background, pixels.d_background, "background derivatives");
        // Shared composites did run: sums of the same terms regrouped round differently
        // somewhere.
        if (spp >= 4) {
            EXPECT_GT(differing, 0);
        }

        // A pixel flagged uniform holds the colour every one of its samples got, and leaves
        // their store entries alone.
        const BackwardOutputs kept = run(true, true);
        int uniform_count = 0;
        for (int p = 0; p < num_pixels; p++) {
            for (int s = 0; s < spp && kept.uniform[size_t(p)] != 0; s++) {
                ASSERT_EQ(std::memcmp(&samples.colours[size_t(4 * (p * spp + s))], &kept.pixel_colours[size_t(4 * p)],
                                      4 * sizeof(float)),
                          0)
                    << "pixel " << p % w << ", " << p / w << " sample " << s;
                ASSERT_EQ(kept.colours[size_t(4 * (p * spp + s))], -1.f);
            }
            uniform_count += kept.uniform[size_t(p)];
        }
        // (Pixels 32 canvas units tall all hold an outline.)
        if (h > 2) {
            EXPECT_GT(uniform_count, 0);
        }
        EXPECT_LT(uniform_count, num_pixels);
        same_bits(pixels.derivatives, kept.derivatives, "paint derivatives with uniform pixels");

        // With the weight pass's flags (most pixels' samples reaching only themselves): the
        // same bits as without them, in every output.
        if (flagged) {
            for (const bool keep_uniform : {false, true}) {
                const BackwardOutputs plain = keep_uniform ? kept : pixels;
                const BackwardOutputs with_flags = run(true, keep_uniform, true);
                same_bits(plain.image, with_flags.image, "image with flags");
                same_bits(plain.dot_mean, with_flags.dot_mean, "J_q with flags");
                same_bits(plain.colours, with_flags.colours, "sample colours with flags");
                same_bits(plain.pixel_colours, with_flags.pixel_colours, "pixel colours with flags");
                EXPECT_EQ(plain.uniform, with_flags.uniform);
                same_bits(plain.d_translation, with_flags.d_translation, "translation derivatives with flags");
                same_bits(plain.d_background, with_flags.d_background, "background derivatives with flags");
                same_bits(plain.derivatives, with_flags.derivatives, "paint and radius derivatives with flags");
            }
        }

        // The support-edge term from those stores and the support's narrowed layers, against
        // the full store and every point shaded through the group hierarchy.
        if (c.filter.type != FilterType::Box) {
            continue;
        }
        // Each pixel's term by itself (`per_pixel`), or their sum.
        const auto edge_term = [&](const BackwardOutputs& o, bool narrowed, bool together = true,
                                   std::vector<float>* per_pixel = nullptr, bool by_rows = false,
                                   bool with_flags = false) {
            const DerivativeLanes lanes(scene->buffer, scene->buffer_size, 1);
            {
                const AccumulationScope scope(AccumulationMode{lanes.lane(0), false});
                support_edge_kernel edges{sd,  background.data(), weights.data(), d_image.data(),
                                          o.dot_mean.data(), o.colours.data(), w, h, c.nx, c.ny, seed,
                                          narrowed ? &tiles : nullptr,
                                          narrowed ? o.uniform.data() : nullptr,
                                          narrowed ? o.pixel_colours.data() : nullptr};
                edges.shade_points_together = together;
                if (with_flags) {
                    edges.own_only_pixels = own_only.data();
                }
                if (by_rows) {
                    edges.pixels(0, num_pixels);
                }
                for (int q = 0; q < num_pixels && !by_rows; q++) {
                    const float before = lanes.lane(0)->data[radius];
                    edges(q);
                    if (per_pixel != nullptr) {
                        per_pixel->push_back(lanes.lane(0)->data[radius]);
                        lanes.lane(0)->data[radius] = before;
                    }
                }
            }
            return lanes.lane(0)->data[radius];
        };
        const float direct = edge_term(samples, false), fast = edge_term(kept, true);
        EXPECT_NEAR(fast, direct, 1e-5f * std::fabs(direct)) << "support-edge radius derivative";
        EXPECT_GT(std::fabs(direct), 0.f);
        // The points of a support shaded together give every pixel the bits of the points
        // shaded one at a time (over backgrounds that differ between neighbours, too).
        std::vector<float> together, one_by_one;
        edge_term(kept, true, true, &together);
        edge_term(kept, true, false, &one_by_one);
        same_bits(together, one_by_one, "support-edge terms of the pixels");
        // With the weight pass's flags, the cells of pixels whose samples reach only
        // themselves need no sample positions: the same terms.
        if (flagged) {
            std::vector<float> with_flags;
            edge_term(kept, true, true, &with_flags, false, true);
            same_bits(together, with_flags, "support-edge terms with the weight pass's flags");
        }
        // Supports narrowed from their pixel's row of the tile (a radius up to 1/2): the same
        // sum, added in the same order.
        const float by_rows = edge_term(kept, true, true, nullptr, true);
        EXPECT_EQ(std::memcmp(&by_rows, &fast, sizeof(float)), 0) << by_rows << " by rows, " << fast;
    }
}

// Scenes of lone circles, the most settled by their rows and the most pixels sharing one
// colour, with thick-stroked polygons among them, under scaled, moved and flipped groups and
// on images larger and smaller than the canvas, with and without a background image. A pixel at a time must give
// the sample-by-sample image bit for bit.
TEST(PixelPass, CirclesByPixelEqualTheSampleBySamplePass) {
    struct CircleCase {
        int width;               // of the square image; the canvas is 64 x 64
        float sx, sy, tx, ty;    // shape_to_canvas: scale, then move
        bool background;
    };
    const CircleCase cases[] = {
        {64, 1.f, 1.f, 0.f, 0.f, true},   {64, 1.f, 1.f, 0.f, 0.f, false}, {37, 0.5f, 2.f, 10.f, -30.f, true},
        {90, 1.f, -1.f, 0.f, 64.f, true}, {64, -1.f, 1.f, 64.f, 0.f, false},
    };
    for (const CircleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "image " << c.width << " scale " << c.sx << ", " << c.sy);
        std::mt19937 rng(23);
        std::uniform_real_distribution<float> u(0.f, 1.f);
        SceneBuilder b(64, 64);
        const Matrix3x3f to_canvas(c.sx, 0, c.tx, 0, c.sy, c.ty, 0, 0, 1);
        const Matrix3x3f to_shape = inverse(to_canvas);
        const auto paint = [&] { return b.constant(Vector4f(u(rng), u(rng), u(rng), 0.3f + 0.7f * u(rng))); };
        for (int i = 0; i < 40; i++) {
            const Vector2f centre = xform_pt(to_shape, Vector2f(u(rng) * 64.f, u(rng) * 64.f));
            const float r = 2.f + 14.f * u(rng);
            if (i % 4 != 3) {
                b.add_group({b.add_circle(r, centre)}, paint(), PaintRef{}, false, to_canvas);
                continue;
            }
            // A filled polygon under a thick stroke: settled pixels where its layer covers by
            // the stroke alone, by the fill alone, or by both.
            // Cubic sides (a stroke settles over a pixel by its cubic pieces).
            PathDesc d;
            const auto vertex = [&](int k) {
                return centre + r * Vector2f(std::cos(0.6283185f * float(k)), std::sin(0.6283185f * float(k)));
            };
            for (int k = 0; k < 10; k++) {
                for (const float t : {0.f, 0.3f, 0.7f}) {
                    const Vector2f q = vertex(k) + t * (vertex(k + 1) - vertex(k));
                    d.points.push_back(q.x);
                    d.points.push_back(q.y);
                }
            }
            d.kinds.assign(10, 2);
            b.add_group({b.add_path(d, 2.f + 4.f * u(rng))}, paint(), paint(), false, to_canvas);
        }
        b.filter = Filter{FilterType::Box, 0.5f};
        const auto scene = b.build();
        const SceneData sd = get_scene_data(*scene);
        const int w = c.width, h = c.width, nx = 4, ny = 4, spp = nx * ny, num_pixels = w * h;
        std::vector<float> weights(size_t(num_pixels), 0.f);
        std::vector<uint8_t> own_only(size_t(num_pixels), 0);
        const weight_kernel wk{sd, weights.data(), w, h, nx, ny, 9, false, nullptr, own_only.data()};
        for (int p = 0; p < num_pixels; p++) wk.weigh_pixel(p);
        const SceneTiles tiles = build_scene_tiles(sd, w, h);
        std::vector<float> background(size_t(num_pixels) * 4);
        for (size_t i = 0; i < background.size(); i++) background[i] = 0.2f + 0.6f * float(i / 4 % 5) / 5.f;
        std::vector<float> by_sample(size_t(num_pixels) * 4, 0.f), by_pixel(size_t(num_pixels) * 4, 0.f);
        render_kernel k{};
        k.scene = sd;
        k.background_image = c.background ? background.data() : nullptr;
        k.weight_image = weights.data();
        k.width = w;
        k.height = h;
        k.num_samples_x = nx;
        k.num_samples_y = ny;
        k.seed = 9;
        k.tiles = &tiles;
        k.render_image = by_sample.data();
        for (int idx = 0; idx < num_pixels * spp; idx++) k(idx);
        k.render_image = by_pixel.data();
        k.own_only_pixels = own_only.data();
        ASSERT_TRUE(k.renders_by_pixel());
        k.render_pixels(0, num_pixels);
        for (int p = 0; p < num_pixels; p++) {
            ASSERT_EQ(std::memcmp(&by_sample[size_t(4 * p)], &by_pixel[size_t(4 * p)], 4 * sizeof(float)), 0)
                << "pixel " << p % w << ", " << p / w << ": (" << by_sample[size_t(4 * p)] << ", ...) by sample, ("
                << by_pixel[size_t(4 * p)] << ", ...) by pixel";
        }
    }
}

}  // namespace
