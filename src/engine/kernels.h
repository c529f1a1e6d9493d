#pragma once
// The two per-sample kernels of render(): weight_kernel sums the filter weights every
// pixel receives; render_kernel shades each sample, splats its colour normalised by
// those sums, adds its signed distance, and runs the interior backward pass (colour
// derivative gathered through the filter, compositing and distance derivatives, the
// filter-radius derivative).
//
// Sample idx of an image pass stands for stratum (idx mod nx, (idx div nx) mod ny) of
// pixel ((idx div nx ny) mod W, idx div (nx ny W)): a pixel's samples are consecutive.
// Both kernels derive the same position from idx, the seed and the prefiltering flag,
// which the normalisation by the weight image relies on.
//
// Kernels are plain structs of pointers and sizes; one shared instance runs on every
// thread, so operator() only reads the fields and writes through the pointers with
// atomic_add, which the row-band schedule (row_bands.h) turns into ordered, private
// additions (sample_colors: one plain store per index, each written by its own call).
// Nothing here allocates or locks.
//
// Filter radius derivative. A pixel's value is I_q = sum_s c_s w_qs / W_q with
// W_q = sum_s w_qs, so
//   dI_q/dr = sum_s c_s w'_qs / W_q - sum_s c_s w_qs W'_q / W_q^2,   W'_q = sum_s w'_qs.
// Both terms are per (sample, pixel) once W'_q is known, so the weight pass also sums
// W'_q (`d_weight_image`) and the render pass adds, per sample, the two terms dotted
// with the pixel derivative. This is the derivative of the image for fixed sample
// positions; the expected image also changes as samples enter the support across its
// edge, which engine/support_edge.h adds for the box filter (the only one whose weight
// does not vanish there) with its own kernel, from J_q = dot(dL/dI_q, I_q) and the
// sample colours that the render kernel keeps for it. For a box filter the two terms here
// cancel: the weights inside only rescale.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/invariant.h"
#include "core/atomic.h"
#include "shading/filter.h"
#include "core/pcg.h"
#include "engine/circle_row_spans.h"
#include "engine/pixel_color.h"
#include "engine/settled_colour.h"
#include "engine/render_status.h"
#include "engine/row_bands.h"
#include "engine/sample_jitter.h"
#include "engine/side_strata.h"
#include "engine/tiles.h"
#include "shading/sample_color.h"
#include "shading/sample_color_prefiltered.h"
#include "shading/sample_distance.h"
#include "scene/scene.h"
#include "core/vector.h"

namespace kernels_detail {

// One coordinate of a sample of stratum s (of n per pixel side) of pixel x, jittered by r.
inline float stratum_coordinate(int x, int s, int n, float r) {
    // Dividing by a power of two is multiplying by its exact reciprocal: the same bits
    // without the division's latency, which the sampled passes paid twice per sample.
    const float offset = float(s) + r;
    return float(x) + ((n & (n - 1)) == 0 ? offset * (1.f / float(n)) : offset / float(n));
}

// The same position for a sample whose pixel (x, y) and stratum (sx, sy) are known.
inline Vector2f stratum_position(int idx, int x, int y, int sx, int sy, int num_samples_x, int num_samples_y,
                                 uint64_t seed, bool use_prefiltering) {
    float rx = 0.5f, ry = 0.5f;
    if (!use_prefiltering) {
        pcg32_state rng = init_pcg32(idx, seed);
        rx = next_pcg32_float(&rng);
        ry = next_pcg32_float(&rng);
    }
    return Vector2f(stratum_coordinate(x, sx, num_samples_x, rx), stratum_coordinate(y, sy, num_samples_y, ry));
}

// The same from the sample's jitter draws taken without its generator (no prefiltering).
inline Vector2f stratum_position(const SampleJitter& jitter, int idx, int x, int y, int sx, int sy,
                                 int num_samples_x, int num_samples_y) {
    return Vector2f(stratum_coordinate(x, sx, num_samples_x, pcg32_bits_float(jitter.first_bits(idx))),
                    stratum_coordinate(y, sy, num_samples_y, pcg32_bits_float(jitter.second_bits(idx))));
}

// The positions (pixel units) and screen positions (divided by the image size) of the
// nx ny samples of pixel (x, y), whose first sample is idx0, in sample order: those of
// stratum_position(jitter, ...) and their quotients. A division by a power of two gives the
// bits of a multiplication by its reciprocal, so when every divisor is one the loop runs
// without divisions or tests between them.
template <bool kPowersOfTwo>
inline void pixel_sample_positions_with(const SampleJitter& jitter, int idx0, int x, int y, int nx, int ny, int width,
                                        int height, Vector2f* pts, Vector2f* screen_pts) {
    const auto divide = [](float v, float n) { return kPowersOfTwo ? v * (1.f / n) : v / n; };
    const float fnx = float(nx), fny = float(ny), fw = float(width), fh = float(height);
    for (int sy = 0, i = 0; sy < ny; sy++) {
        for (int sx = 0; sx < nx; sx++, i++) {
            const float px = float(x) + divide(float(sx) + pcg32_bits_float(jitter.first_bits(idx0 + i)), fnx);
            const float py = float(y) + divide(float(sy) + pcg32_bits_float(jitter.second_bits(idx0 + i)), fny);
            pts[i] = Vector2f(px, py);
            screen_pts[i] = Vector2f(divide(px, fw), divide(py, fh));
        }
    }
}
inline void pixel_sample_positions(const SampleJitter& jitter, int idx0, int x, int y, int nx, int ny, int width,
                                   int height, Vector2f* pts, Vector2f* screen_pts) {
    const auto power_of_two = [](int n) { return n > 0 && (n & (n - 1)) == 0; };
    if (power_of_two(nx) && power_of_two(ny) && power_of_two(width) && power_of_two(height)) {
        pixel_sample_positions_with<true>(jitter, idx0, x, y, nx, ny, width, height, pts, screen_pts);
    } else {
        pixel_sample_positions_with<false>(jitter, idx0, x, y, nx, ny, width, height, pts, screen_pts);
    }
}

// Position in pixel units of image-pass sample idx, and its pixel (x, y).
inline Vector2f pixel_sample_position(int idx, int width, int num_samples_x, int num_samples_y, uint64_t seed,
                                      bool use_prefiltering, int& x, int& y) {
    // Three integer divisions, each remainder taken from its quotient (they cost more
    // than the random numbers).
    const int stratum_row = idx / num_samples_x;
    const int sx = idx - stratum_row * num_samples_x;
    const int pixel = stratum_row / num_samples_y;
    const int sy = stratum_row - pixel * num_samples_y;
    y = pixel / width;
    x = pixel - y * width;
    return stratum_position(idx, x, y, sx, sy, num_samples_x, num_samples_y, seed, use_prefiltering);
}

// Is pixel (x, y) the only pixel a sample at pt reaches under a box filter of radius
// 1/2? Tested with for_each_support_pixel's own offsets, so that the answer is its.
inline bool reaches_own_pixel_only(const Filter& filter, int width, int height, int x, int y, const Vector2f& pt) {
    if (filter.type != FilterType::Box || filter.radius != 0.5f) {
        return false;
    }
    const auto off = [](int i, float c) { return std::fabs(float(i) + 0.5f - c); };
    return off(x, pt.x) <= 0.5f && off(y, pt.y) <= 0.5f && (x == 0 || off(x - 1, pt.x) > 0.5f) &&
           (x + 1 >= width || off(x + 1, pt.x) > 0.5f) && (y == 0 || off(y - 1, pt.y) > 0.5f) &&
           (y + 1 >= height || off(y + 1, pt.y) > 0.5f);
}

// How far from 0 and from 2^23 the 23 jitter bits u (the jitter is u 2^-23, as
// next_pcg32_float draws it) of a stratum of n per pixel side must lie for the sample to
// land strictly inside its pixel, on an image side of `size` pixels: the first stratum's
// position x + u 2^-23 / n rounds above x once that offset exceeds half the spacing of
// floats at x (below 2^(k-23) for size <= 2^k), and the last stratum's stays below x + 1
// likewise, the rounding of the stratum sum and the division included; 2^(k+2) n is
// twice what the two need. Only the first and last strata can reach a neighbour.
inline uint32_t stratum_border_margin(int n, int size) {
    const int k = size <= 1 ? 0 : 32 - __builtin_clz(uint32_t(size - 1));  // smallest k with size <= 2^k
    const uint64_t margin = uint64_t(n) << (k + 2);
    return margin > (uint64_t(1) << 23) ? (uint32_t(1) << 23) + 1 : uint32_t(margin);
}

// Do the jitter bits u of stratum s (of n) keep the sample off its pixel's sides, with the
// margin above? Inner strata always do.
inline bool stratum_clear_of_border(uint32_t u, int s, int n, uint32_t margin) {
    return (s > 0 || u >= margin) && (s + 1 < n || (uint32_t(1) << 23) - u >= margin);
}

// Do the jitter bits of all strata on the sides of a pixel whose first sample is idx0 keep
// them off its sides (stratum_clear_of_border)? The first and last rows by their second
// draws, the first and last columns by their first.
inline bool side_strata_clear(const SampleJitter& jitter, int idx0, int nx, int ny, uint32_t margin_x,
                              uint32_t margin_y) {
    bool clear = true;
    const int last_row = idx0 + (ny - 1) * nx;
    for (int sx = 0; sx < nx; sx++) {
        clear &= stratum_clear_of_border(jitter.second_bits(idx0 + sx), 0, ny, margin_y) &
                 stratum_clear_of_border(jitter.second_bits(last_row + sx), ny - 1, ny, margin_y);
    }
    for (int row = idx0; row <= last_row; row += nx) {
        clear &= stratum_clear_of_border(jitter.first_bits(row), 0, nx, margin_x) &
                 stratum_clear_of_border(jitter.first_bits(row + nx - 1), nx - 1, nx, margin_x);
    }
    return clear;
}

// Adds into one pixel's four floats through a local copy, so that the many additions of
// its own samples skip the per-addition thread-local lookup of atomic_add: a pixel's
// samples run on one thread one after another, and its neighbours' samples (which may
// reach it) before or after them, so the order of additions stays the same.
struct OwnPixelSum {
    float* target;
    float v[4];

    explicit OwnPixelSum(float* t, int n) : target(t) {
        for (int i = 0; i < n; i++) {
            v[i] = t[i];
        }
    }
    void store(int n) const {
        for (int i = 0; i < n; i++) {
            target[i] = v[i];
        }
    }
};

}  // namespace kernels_detail

struct weight_kernel {
    SceneData scene;
    float* weight_image;
    int width;
    int height;
    int num_samples_x;
    int num_samples_y;
    uint64_t seed;
    bool use_prefiltering;
    // Or null. Receives W'_q = sum_s d w_qs / d radius; needed only for the radius
    // derivative (see the file comment).
    float* d_weight_image;
    // Or null (weigh_pixel only): receives 1 for a pixel whose samples all reach that
    // pixel alone, else 0.
    uint8_t* own_only_pixels = nullptr;

    void operator()(int idx) const {
        int x, y;
        const Vector2f pt = kernels_detail::pixel_sample_position(idx, width, num_samples_x, num_samples_y, seed,
                                                                  use_prefiltering, x, y);
        PELMORA_ASSERT(y < height);
        const Filter& filter = *scene.filter;
        PELMORA_ASSERT(filter.radius >= 0);
        const auto add_weights = [&](int q, float xc, float yc) {
            // Zero weights are skipped: the image is our own zeroed scratch, so adding
            // 0 would change nothing but cost an atomic operation.
            const float w = compute_filter_weight(filter, xc, yc);
            if (w != 0.f) {
                atomic_add(weight_image[q], w);
            }
            if (d_weight_image != nullptr) {
                const float d_w = filter_weight_radius_derivative(filter, xc, yc, 1.f);
                if (d_w != 0.f) {
                    atomic_add(d_weight_image[q], d_w);
                }
            }
        };
        // Without the radius derivative only nonzero weights are added.
        if (d_weight_image != nullptr) {
            for_each_footprint_pixel(filter.radius, width, height, x, y, pt, add_weights);
        } else {
            for_each_support_pixel(filter.radius, width, height, x, y, pt, add_weights);
        }
    }

    // Whether weigh_pixel may also sum the radius derivative W'_q: under a box of radius 1/2
    // with the inner strata known (below) every weight is 1 and every derivative -4, so
    // both images hold whole numbers far below 2^24 and any order of the additions gives
    // operator()'s bits.
    static bool weighs_derivative_by_pixel(const Filter& filter, int width, int height, int num_samples_x,
                                           int num_samples_y) {
        // Under a box of radius 1/2, a sample of an inner stratum (not touching the pixel's
        // sides) lies at least 1/n - 2^-11 inside its pixel once the image is at most 8192
        // pixels wide and high (the rounding of x + offset), so it reaches that pixel alone
        // with the box weight, wherever its jitter puts it: no position needed.
        return filter.type == FilterType::Box && filter.radius == 0.5f && width <= 8192 && height <= 8192 &&
               num_samples_x <= 256 && num_samples_y <= 256 && compute_filter_weight(filter, 0.f, 0.f) == 1.f;
    }

    // All samples of pixel p, the same additions in the same order as operator() on each
    // of them, in a block with exclusive writes (or with exclusive writes to the rows of
    // `spill`, which keeps the others for later). With the radius derivative only where
    // weighs_derivative_by_pixel holds.
    void weigh_pixel(int p, RowSpill* spill = nullptr) const {
        const PixelWeighing constants(*this);
        const int idx0 = p * num_samples_x * num_samples_y;
        weigh_pixel(constants, p, spill,
                    constants.inner_strata_known &&
                        kernels_detail::side_strata_clear(constants.jitter, idx0, num_samples_x, num_samples_y,
                                                          constants.margin_x, constants.margin_y));
    }
    // Pixels [p_begin, p_end) in order, each as weigh_pixel, their side strata tested a run
    // at a time (engine/side_strata.h).
    void weigh_pixels(int64_t p_begin, int64_t p_end, RowSpill* spill = nullptr) const {
        const PixelWeighing constants(*this);
        if (!constants.inner_strata_known) {
            for (int64_t q = p_begin; q < p_end; q++) {
                weigh_pixel(constants, int(q), spill, false);
            }
            return;
        }
        const SideStrataTest sides(constants.jitter, num_samples_x, num_samples_y, constants.margin_x,
                                   constants.margin_y);
        constexpr int kRun = 256;
        uint8_t clear[kRun];
        for (int64_t run = p_begin; run < p_end; run += kRun) {
            const int count = int(std::min<int64_t>(kRun, p_end - run));
            sides.clear_flags(int(run) * num_samples_x * num_samples_y, count, clear);
            for (int i = 0; i < count; i++) {
                if (clear[i] != 0) {
                    weigh_pixel_at_home(int(run) + i);
                } else {
                    weigh_pixel(constants, int(run) + i, spill, false);
                }
            }
        }
    }

private:
    // What weigh_pixel needs of the call, found once for a run of pixels.
    struct PixelWeighing {
        bool inner_strata_known;
        // The same holds for an edge stratum whose jitter keeps it off the pixel's sides,
        // which the jitter's raw bits tell without the position's float arithmetic (most
        // of the pass's time): it reaches its own pixel alone, with the box weight.
        uint32_t margin_x, margin_y;
        SampleJitter jitter;

        explicit PixelWeighing(const weight_kernel& k)
            : inner_strata_known(weighs_derivative_by_pixel(*k.scene.filter, k.width, k.height, k.num_samples_x,
                                                            k.num_samples_y)),
              margin_x(kernels_detail::stratum_border_margin(k.num_samples_x, k.width)),
              margin_y(kernels_detail::stratum_border_margin(k.num_samples_y, k.height)),
              jitter(k.seed) {}
    };

    // A pixel whose samples all reach it alone with the box weight 1 (its side strata are
    // clear and the inner strata known).
    void weigh_pixel_at_home(int p) const {
        const float n = float(num_samples_x * num_samples_y);
        weight_image[p] += n;
        if (d_weight_image != nullptr) {
            d_weight_image[p] += n * filter_weight_radius_derivative(*scene.filter, 0.f, 0.f, 1.f);
        }
        if (own_only_pixels != nullptr) {
            own_only_pixels[p] = 1;
        }
    }

    // sides_clear: the inner strata are known and side_strata_clear holds for the pixel.
    void weigh_pixel(const PixelWeighing& constants, int p, RowSpill* spill, bool sides_clear) const {
        PELMORA_ASSERT(!use_prefiltering);
        const Filter& filter = *scene.filter;
        const int y = p / width, x = p - (p / width) * width;
        kernels_detail::OwnPixelSum own(weight_image + p, 1);
        float own_d_weight = d_weight_image != nullptr ? d_weight_image[p] : 0.f;
        bool own_only = true;
        const bool inner_strata_known = constants.inner_strata_known;
        PELMORA_ASSERT(d_weight_image == nullptr || inner_strata_known);
        const uint32_t margin_x = constants.margin_x, margin_y = constants.margin_y;
        const SampleJitter& jitter = constants.jitter;
        // That box weight is exactly 1 and the pixel's sum a whole number far below 2^24, so
        // those samples' additions are made as one addition of their count (the same bits).
        int at_home = 0;
        int idx = p * num_samples_x * num_samples_y;
        // Nearly every pixel has all its samples at home: its side strata tested first,
        // without branches between them.
        if (sides_clear) {
            weigh_pixel_at_home(p);
            return;
        }
        for (int sy = 0; sy < num_samples_y; sy++) {
            const bool inner_row = sy > 0 && sy + 1 < num_samples_y;
            for (int sx = 0; sx < num_samples_x; sx++, idx++) {
                if (inner_strata_known) {
                    if (inner_row && sx > 0 && sx + 1 < num_samples_x) {
                        at_home++;
                        continue;
                    }
                    // Only the draws of a coordinate next to a side are needed.
                    if (((sx > 0 && sx + 1 < num_samples_x) ||
                         kernels_detail::stratum_clear_of_border(jitter.first_bits(idx), sx, num_samples_x,
                                                                 margin_x)) &&
                        (inner_row || kernels_detail::stratum_clear_of_border(jitter.second_bits(idx), sy,
                                                                              num_samples_y, margin_y))) {
                        at_home++;
                        continue;
                    }
                }
                const Vector2f pt =
                    kernels_detail::stratum_position(jitter, idx, x, y, sx, sy, num_samples_x, num_samples_y);
                const auto add_weight = [&](int q, float xc, float yc) {
                    const float w = compute_filter_weight(filter, xc, yc);
                    if (w == 0.f) {
                        return;
                    }
                    // A box's derivative is nonzero exactly where its weight is.
                    const float d_w =
                        d_weight_image != nullptr ? filter_weight_radius_derivative(filter, xc, yc, 1.f) : 0.f;
                    if (q == p) {
                        own.v[0] += w;
                        own_d_weight += d_w;
                    } else if (spill != nullptr) {
                        spill->add(q, weight_image[q], w);
                        if (d_weight_image != nullptr) {
                            spill->add(q, d_weight_image[q], d_w);
                        }
                    } else {
                        atomic_add(weight_image[q], w);
                        if (d_weight_image != nullptr) {
                            atomic_add(d_weight_image[q], d_w);
                        }
                    }
                };
                if (kernels_detail::reaches_own_pixel_only(filter, width, height, x, y, pt)) {
                    add_weight(p, float(x) + 0.5f - pt.x, float(y) + 0.5f - pt.y);
                } else {
                    own_only = false;
                    for_each_support_pixel(filter.radius, width, height, x, y, pt, add_weight);
                }
            }
        }
        own.v[0] += float(at_home);
        own.store(1);
        if (d_weight_image != nullptr) {
            d_weight_image[p] = own_d_weight + float(at_home) * filter_weight_radius_derivative(filter, 0.f, 0.f, 1.f);
        }
        if (own_only_pixels != nullptr) {
            own_only_pixels[p] = own_only ? 1 : 0;
        }
    }
};

struct render_kernel {
    SceneData scene;
    float* background_image;
    float* render_image;
    float* weight_image;
    float* sdf_image;
    float* d_background_image;
    float* d_render_image;
    float* d_sdf_image;
    float* d_translation;
    int width;
    int height;
    int num_samples_x;
    int num_samples_y;
    uint64_t seed;
    bool use_prefiltering;
    float* eval_positions;
    // Or null; given together with d_render_image: W'_q from the weight pass, for the
    // radius derivative (see the file comment).
    const float* d_weight_image;
    // Or null; given with d_render_image when the filter's support edge contributes to
    // the radius derivative: receives J_q (engine/support_edge.h).
    float* dot_mean_image;
    // Or null (given with dot_mean_image): receives the RGBA of image-pass sample idx.
    float* sample_colors;
    // Or null: the scene binned into screen tiles (engine/tiles.h), which the colour of
    // an image-pass sample without prefiltering then walks instead of the hierarchy.
    const SceneTiles* tiles;
    // Or null: the weight pass's flags of pixels whose samples all reach that pixel alone
    // (box filter of radius 1/2), whose shares then need no sample positions.
    const uint8_t* own_only_pixels = nullptr;
    // Or null (given with sample_colors to the pixel backward pass): a pixel whose samples
    // all get one colour gets 1 here and that colour in pixel_colors instead of the
    // colour store (whose pages its samples then never touch); every other pixel gets 0.
    uint8_t* uniform_pixels = nullptr;
    float* pixel_colors = nullptr;

    void operator()(int idx) const {
        // 1. Position and per-pixel pointers.
        Vector2f pt;
        int x, y;
        if (eval_positions != nullptr) {
            pt = Vector2f(eval_positions[2 * int64_t(idx)], eval_positions[2 * int64_t(idx) + 1]);
            // The pixel matters only for the per-pixel arrays, and render() has checked
            // that positions lie in the image whenever one of them is given; otherwise a
            // position may lie anywhere and is not converted.
            if (background_image != nullptr || d_background_image != nullptr || d_translation != nullptr) {
                x = int(pt.x);
                y = int(pt.y);
            } else {
                x = y = 0;
            }
        } else {
            pt = kernels_detail::pixel_sample_position(idx, width, num_samples_x, num_samples_y, seed,
                                                       use_prefiltering, x, y);
            PELMORA_ASSERT(x < width && y < height);
        }
        const Vector2f npt(pt.x / float(width), pt.y / float(height));
        const int p = y * width + x;
        const Vector4f* bg =
            background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * p) : nullptr;
        Vector4f* d_bg =
            d_background_image != nullptr ? reinterpret_cast<Vector4f*>(d_background_image + 4 * p) : nullptr;
        float* d_tr = d_translation != nullptr ? d_translation + 2 * p : nullptr;

        // 2. Colour, splat and interior colour derivatives.
        if (render_image != nullptr || d_render_image != nullptr) {
            shade_and_splat(idx, pt, npt, x, y, bg, d_bg, d_tr);
        }

        // 3. Signed distance.
        if (sdf_image != nullptr || d_sdf_image != nullptr) {
            const bool eval_mode = eval_positions != nullptr;
            float d_dist = 0.f;
            if (d_sdf_image != nullptr) {
                d_dist = eval_mode ? d_sdf_image[idx] : d_sdf_image[p];
            }
            const float weight = eval_mode ? 1.f : 1.f / float(num_samples_x * num_samples_y);
            const float dist = sample_distance(scene, npt, weight, d_sdf_image != nullptr ? &d_dist : nullptr, d_tr);
            if (sdf_image != nullptr) {
                atomic_add(sdf_image[eval_mode ? idx : p], dist);
            }
        }
    }

    // Whether render_pixel may stand for operator() on every sample: a forward colour pass
    // over the screen tiles, nothing else asked.
    bool renders_by_pixel() const {
        return render_image != nullptr && d_render_image == nullptr && sdf_image == nullptr &&
               d_sdf_image == nullptr && eval_positions == nullptr && sample_colors == nullptr &&
               tiles != nullptr && !use_prefiltering && d_background_image == nullptr && d_translation == nullptr;
    }

    // Pixels [p_begin, p_end) in order, each as render_pixel. The tile's layers are
    // narrowed first to the pixel's row of the tile, which the row's pixels share, and
    // then to each pixel from those. With `spill`, writes are exclusive to its rows only.
    void render_pixels(int64_t p_begin, int64_t p_end, RowSpill* spill = nullptr) const {
        TileRowLayers strip;
        for (int64_t q = p_begin; q < p_end; q++) {
            const int p = int(q);
            narrow_to_tile_row(p, strip);
            if (!strip.spans_found) {
                find_circle_spans(strip);
            }
            render_pixel(p, strip.row.layers.data(), strip.row.count, spill, &strip);
        }
    }

    // The layers of a pixel's tile narrowed to the pixel's row of the tile, which the
    // row's pixels share: narrowed again only when a pixel lies in another tile or row.
    struct TileRowLayers {
        UninitializedArray<PixelLayer, max_hit_shapes> tile_layers;
        NarrowedLayers<4096> row;
        int tile = -1, y = -1;
        // With spans_found, one span per layer of `row` over the row's pixels [x0, x1), and
        // for each pixel but the first whether every layer is settled there and as over
        // the pixel to its left (so that both pixels narrow to the same layers).
        UninitializedArray<CircleRowSpan, max_hit_shapes> spans;
        static constexpr int max_row_pixels = 64;
        bool like_left[max_row_pixels];
        int x0 = 0, x1 = 0;
        bool spans_found = false;
        bool has_spans = false;  // some span settles pixels of the row, or no layer needs one
        SettledColour settled;  // kept from pixel to pixel
    };
    // The spans of the strip's lone circles over its row (engine/circle_row_spans.h) and the
    // pixels whose layers are all settled as over their left neighbours; the forward pass
    // only (the other passes keep spans_found false and narrow every pixel).
    void find_circle_spans(TileRowLayers& strip) const {
        strip.spans_found = true;
        strip.has_spans = false;
        const int tile_pixels = tiles->tile_pixels;
        strip.x0 = (strip.tile % tiles->tiles_x) * tile_pixels;
        strip.x1 = std::min(width, strip.x0 + tile_pixels);
        const float cx = float(scene.canvas_width) / float(width), cy = float(scene.canvas_height) / float(height);
        bool all_spanned = true;  // every layer left to test per pixel is a spanned circle
        for (int k = 0; k < strip.row.count; k++) {
            const PixelLayer& pl = strip.row.layers[k];
            if (!pl.layer->test_clip && pl.fill != TileFill::Test && pl.stroke != TileFill::Test) {
                strip.spans[k] = CircleRowSpan{};  // the same over every pixel of the row
                continue;
            }
            const bool spanned = circle_row_spans_detail::spanned_circle(scene, pl) != nullptr;
            strip.spans[k] = spanned ? circle_row_span(scene, pl, strip.x0, strip.x1, strip.y, cx, cy)
                                     : CircleRowSpan{};
            strip.has_spans = strip.has_spans || spanned;
            all_spanned = all_spanned && spanned;
        }
        // A row whose layers are all settled without a span also has its pixels like their
        // left neighbours.
        strip.has_spans = strip.has_spans || all_spanned;
        const int n = strip.x1 - strip.x0;
        if (!strip.has_spans || n > TileRowLayers::max_row_pixels) {
            return;
        }
        for (int i = 0; i < n; i++) {
            strip.like_left[i] = i > 0 && all_spanned;
        }
        if (!all_spanned) {
            return;
        }
        for (int k = 0; k < strip.row.count; k++) {
            const PixelLayer& pl = strip.row.layers[k];
            if (!pl.layer->test_clip && pl.fill != TileFill::Test && pl.stroke != TileFill::Test) {
                continue;
            }
            TileFill left = strip.spans[k].fill_at(strip.x0);
            for (int i = 1; i < n; i++) {
                const TileFill here = strip.spans[k].fill_at(strip.x0 + i);
                strip.like_left[i] = strip.like_left[i] && here != TileFill::Test && here == left;
                left = here;
            }
        }
    }
    void narrow_to_tile_row(int p, TileRowLayers& strip) const {
        const int y = p / width, x = p - (p / width) * width;
        const int tile = tiles->tile_of_pixel(x, y);
        if (tile == strip.tile && y == strip.y) {
            return;
        }
        strip.tile = tile;
        strip.y = y;
        strip.spans_found = false;
        const int tile_pixels = tiles->tile_pixels;
        const int x0 = (x / tile_pixels) * tile_pixels, x1 = std::min(width, x0 + tile_pixels);
        const int n =
            tile_pixel_layers(scene, tiles->begin(tile), tiles->end(tile), strip.tile_layers.data(), max_hit_shapes);
        strip.row.count = -1;
        if (n >= 0) {
            strip.row.narrow(scene, strip.tile_layers.data(), strip.tile_layers.data() + n, canvas_box(x0, y, x1),
                             first_canvas_point(x0, y));
        }
    }

    // The canvas box of columns [x0, x1) of row y, and the canvas point of the first
    // sample of pixel (x, y), as sample_color_in_pixel computes it.
    AABB canvas_box(int x0, int y, int x1) const {
        const float cx = float(scene.canvas_width) / float(width), cy = float(scene.canvas_height) / float(height);
        return AABB(Vector2f(float(x0) * cx, float(y) * cy), Vector2f(float(x1) * cx, float(y + 1) * cy));
    }
    Vector2f first_canvas_point(int x, int y) const {
        const int idx0 = (y * width + x) * num_samples_x * num_samples_y;
        return canvas_point(
            kernels_detail::stratum_position(SampleJitter(seed), idx0, x, y, 0, 0, num_samples_x, num_samples_y));
    }
    // The canvas point of a sample at `pixel_pt` (pixel units).
    Vector2f canvas_point(const Vector2f& pixel_pt) const {
        return Vector2f((pixel_pt.x / float(width)) * float(scene.canvas_width),
                        (pixel_pt.y / float(height)) * float(scene.canvas_height));
    }

    // All samples of pixel p with the image and the sample order of operator(), in a
    // block with exclusive writes, from the layers of the pixel's tile narrowed to a box
    // holding the pixel (`strip_count` of them; -1: too many, the tile's own list): those
    // narrowed once more to the pixel (engine/pixel_layers.h), and one colour for all
    // samples when nothing is left to test per sample and every paint is constant (the
    // colour each sample would get). Other pixels find their samples' colours together
    // (PixelPaints, the colours sample_color_in_pixel gives).
    // `row`: the strip the layers come from with its spans found (find_circle_spans), whose
    // spans settle the circles of the pixel's row and whose settled colour is kept from
    // pixel to pixel, or null.
    void render_pixel(int p, const PixelLayer* strip_layers, int strip_count, RowSpill* spill = nullptr,
                      TileRowLayers* row = nullptr) const {
        PELMORA_ASSERT(renders_by_pixel());
        const Filter& filter = *scene.filter;
        const int y = p / width, x = p - (p / width) * width;
        const Vector4f* bg =
            background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * p) : nullptr;
        const int tile = tiles->tile_of_pixel(x, y);
        const int spp = num_samples_x * num_samples_y;
        const int idx0 = p * spp;
        const SampleJitter jitter(seed);
        const Vector2f first = kernels_detail::stratum_position(jitter, idx0, x, y, 0, 0, num_samples_x, num_samples_y);
        const bool spanned = row != nullptr && row->spans_found && row->has_spans && strip_count > 0;
        SettledColour* settled = row != nullptr ? &row->settled : nullptr;
        kernels_detail::OwnPixelSum own(render_image + 4 * p, 4);
        const bool own_only = own_only_pixels != nullptr && own_only_pixels[p] != 0;
        // Every sample adds the same share of the same colour to this pixel alone (a box
        // weight does not depend on the offset): the additions of the sample loop below
        // without the sample positions.
        const auto add_settled = [&](const Vector4f& color) {
            if (!isfinite(color)) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                return;
            }
            const float ws = weight_image[p];
            const float fw = compute_filter_weight(filter, float(x) + 0.5f - first.x, float(y) + 0.5f - first.y);
            if (!(ws > 0) || fw == 0.f) {
                return;
            }
            const float share = fw * (1.f / ws);
            const Vector4f add(color.x * share, color.y * share, color.z * share, color.w * share);
            if (settled != nullptr && settled->sum_from_zero(own.v, add, spp)) {
                own.store(4);
                return;
            }
            for (int i = 0; i < spp; i++) {
                own.v[0] += add.x;
                own.v[1] += add.y;
                own.v[2] += add.z;
                own.v[3] += add.w;
            }
            own.store(4);
        };
        if (spanned && own_only && row->x0 < x && row->x1 - row->x0 <= TileRowLayers::max_row_pixels &&
            row->like_left[x - row->x0] && settled->holds_pixel(p - 1, bg)) {
            // Narrowed to the layers of the pixel to its left, whose colour the cache holds.
            settled->pixel = p;
            add_settled(settled->colour);
            return;
        }
        NarrowedLayers<1024> narrowed;
        if (strip_count >= 0) {
            narrowed.narrow(scene, strip_layers, strip_layers + strip_count, canvas_box(x, y, x + 1),
                            canvas_point(first), spanned ? row->spans.data() : nullptr, x, spp > 1);
        }
        const int count = narrowed.count;
        const bool any_test = narrowed.any_test;
        const PixelLayer* layers_end = narrowed.end();
        const bool constant_paints = count >= 0 && pixel_paints_constant(narrowed.begin(), layers_end, scene);
        const bool one_colour = constant_paints && !any_test;
        LastLayers last_layers;
        // Every other pixel's samples shaded together: the layers walked once, each layer's
        // tests and paint run over all samples (a third less work on the constant-paint
        // scenes than shading sample by sample and reusing repeated colours).
        PixelPaints pixel_paints;
        const bool batched = count >= 0 && !one_colour && spp <= PixelPaints::max_batch &&
                             pixel_paints.collect(scene, narrowed.begin(), layers_end);
        // Uninitialised: vector types zero themselves, a large part of a pixel's time.
        UninitializedArray<Vector2f, PixelPaints::max_batch> batch_pts;
        UninitializedArray<Vector4f, PixelPaints::max_batch> batch_colors;
        if (batched) {
            UninitializedArray<Vector2f, PixelPaints::max_batch> npts;
            kernels_detail::pixel_sample_positions(jitter, idx0, x, y, num_samples_x, num_samples_y, width, height,
                                                   batch_pts.data(), npts.data());
            pixel_paints.colors_at(scene, bg, npts.data(), spp, batch_colors.data());
        }
        Vector4f shared_colour(0.f, 0.f, 0.f, 0.f);
        if (one_colour && own_only) {
            const Vector2f first_npt(first.x / float(width), first.y / float(height));
            if (settled != nullptr) {
                const Vector4f color = settled->colour_of(scene, narrowed.begin(), layers_end, bg, first_npt);
                settled->pixel = p;
                add_settled(color);
            } else {
                add_settled(sample_color_in_pixel(scene, narrowed.begin(), layers_end, bg, first_npt));
            }
            return;
        }
        if (batched && own_only_pixels != nullptr && own_only_pixels[p] != 0) {
            // Every sample reaches this pixel alone with the same box weight: the loop's
            // additions without its per-sample support tests and divisions.
            const float ws = weight_image[p];
            const float fw = compute_filter_weight(filter, float(x) + 0.5f - first.x, float(y) + 0.5f - first.y);
            if (!(ws > 0) || fw == 0.f) {
                return;
            }
            const float share = fw * (1.f / ws);
            // In locals: `own` is shared with the splat below, so its sums would go through
            // memory at every addition.
            float sum[4] = {own.v[0], own.v[1], own.v[2], own.v[3]};
            bool finite = true;
            for (int i = 0; i < spp; i++) {
                const Vector4f& color = batch_colors[i];
                if (!all_finite(color)) {
                    finite = false;
                    continue;
                }
                sum[0] += color.x * share;
                sum[1] += color.y * share;
                sum[2] += color.z * share;
                sum[3] += color.w * share;
            }
            if (!finite) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
            }
            for (int c = 0; c < 4; c++) {
                own.v[c] = sum[c];
            }
            own.store(4);
            return;
        }
        // A pixel whose samples all reach it alone (the weight pass's flag) gives each of
        // them the same share, the one splat would find: found once, without testing each
        // sample's reach.
        const bool home_only = own_only_pixels != nullptr && own_only_pixels[p] != 0;
        float home_share = 0.f;
        if (home_only) {
            const float ws = weight_image[p];
            const float fw = compute_filter_weight(filter, float(x) + 0.5f - first.x, float(y) + 0.5f - first.y);
            home_share = ws > 0 && fw != 0.f ? fw * (1.f / ws) : 0.f;
        }
        int idx = idx0;
        for (int sy = 0; sy < num_samples_y; sy++) {
            for (int sx = 0; sx < num_samples_x; sx++, idx++) {
                const Vector2f pt = batched ? batch_pts[idx - idx0]
                                            : kernels_detail::stratum_position(jitter, idx, x, y, sx, sy,
                                                                               num_samples_x, num_samples_y);
                const Vector2f npt(pt.x / float(width), pt.y / float(height));
                Vector4f color;
                if (batched) {
                    color = batch_colors[idx - idx0];
                } else if (count < 0) {
                    color = sample_color_in_tile(scene, tiles->begin(tile), tiles->end(tile), bg, npt, nullptr,
                                                 nullptr, nullptr, nullptr);
                } else if (!one_colour || idx == idx0) {
                    color = sample_color_in_pixel(scene, narrowed.begin(), layers_end, bg, npt,
                                                  constant_paints ? &last_layers : nullptr);
                    shared_colour = color;
                } else {
                    color = shared_colour;
                }
                if (!isfinite(color)) {
                    render_status().non_finite.store(true, std::memory_order_relaxed);
                    continue;
                }
                const auto splat = [&](int q, float xc, float yc) {
                    const float ws = weight_image[q];
                    if (!(ws > 0)) {
                        return;
                    }
                    const float fw = compute_filter_weight(filter, xc, yc);
                    if (fw == 0.f) {
                        return;
                    }
                    const float share = fw * (1.f / ws);
                    if (q == p) {
                        own.v[0] += color.x * share;
                        own.v[1] += color.y * share;
                        own.v[2] += color.z * share;
                        own.v[3] += color.w * share;
                        return;
                    }
                    float* out = render_image + 4 * q;
                    if (spill != nullptr) {
                        spill->add(q, out[0], color.x * share);
                        spill->add(q, out[1], color.y * share);
                        spill->add(q, out[2], color.z * share);
                        spill->add(q, out[3], color.w * share);
                        return;
                    }
                    atomic_add(out[0], color.x * share);
                    atomic_add(out[1], color.y * share);
                    atomic_add(out[2], color.z * share);
                    atomic_add(out[3], color.w * share);
                };
                if (home_only) {
                    if (home_share != 0.f) {
                        own.v[0] += color.x * home_share;
                        own.v[1] += color.y * home_share;
                        own.v[2] += color.z * home_share;
                        own.v[3] += color.w * home_share;
                    }
                } else if (kernels_detail::reaches_own_pixel_only(filter, width, height, x, y, pt)) {
                    splat(p, float(x) + 0.5f - pt.x, float(y) + 0.5f - pt.y);
                } else {
                    for_each_support_pixel(filter.radius, width, height, x, y, pt, splat);
                }
            }
        }
        own.store(4);
    }

    // The colour derivative that pixel derivatives send to a sample at pt through the
    // filter; false (reported) when it is not finite: finite pixel derivatives can sum
    // past the float range (3.4e38 under a box of radius 1), and the compositing
    // backward pass requires a finite one. `only_pixel`: the one pixel the sample
    // reaches (kernels_detail::reaches_own_pixel_only), or -1.
    bool gather_sample_d_color(const Vector2f& pt, Vector4f& d_color, int only_pixel = -1) const {
        // gather_d_color's terms, walking only the pixels whose support holds pt: the
        // others' weights are zero, and adding their zero terms changed nothing (but the
        // sign of a zero), while the walk of the whole footprint cost nine pixels under a
        // box of radius 1/2.
        const Filter& filter = *scene.filter;
        PELMORA_ASSERT(filter.radius > 0);
        d_color = Vector4f(0.f, 0.f, 0.f, 0.f);
        const auto add = [&](int q, float xc, float yc) {
            const float fw = compute_filter_weight(filter, xc, yc);
            const float ws = weight_image[q];
            if (ws > 0) {
                const float s = fw / ws;
                const float* d = d_render_image + 4 * q;
                d_color += s * Vector4f(d[0], d[1], d[2], d[3]);
            }
        };
        if (only_pixel >= 0) {
            const int y = only_pixel / width, x = only_pixel - y * width;
            add(only_pixel, float(x) + 0.5f - pt.x, float(y) + 0.5f - pt.y);
        } else {
            for_each_support_pixel(filter.radius, width, height, int(pt.x), int(pt.y), pt, add);
        }
        if (!isfinite(d_color)) {
            render_status().non_finite.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    // The second half of a sample's work once its colour is known: the colour store for
    // the support edge, its shares of the image, and (with pixel derivatives) its shares
    // of the radius derivative and of J_q.
    // Without `store_colour` the colour store is left to the caller. `own_only`: the
    // sample reaches its pixel (x, y) alone (kernels_detail::reaches_own_pixel_only).
    void splat_sample(int idx, const Vector2f& pt, int x, int y, const Vector4f& color, bool store_colour = true,
                      bool own_only = false) const {
        const Filter& filter = *scene.filter;
        if (!isfinite(color)) {
            // Extreme but finite caller data can overflow; render() reports it. The
            // sample colour store is not zero-filled beforehand: write the zeros here.
            render_status().non_finite.store(true, std::memory_order_relaxed);
            if (sample_colors != nullptr && store_colour) {
                float* out = sample_colors + 4 * int64_t(idx);
                out[0] = out[1] = out[2] = out[3] = 0.f;
            }
            return;
        }
        if (sample_colors != nullptr && store_colour) {
            float* out = sample_colors + 4 * int64_t(idx);
            out[0] = color.x, out[1] = color.y, out[2] = color.z, out[3] = color.w;
        }
        PELMORA_ASSERT(filter.radius >= 0);
        // The sample's share of the radius derivative is summed here and added once,
        // so that the samples do not all contend for the one DFilter per pixel.
        float d_radius = 0.f;
        const auto splat = [&](int q, float xc, float yc) {
            const float ws = weight_image[q];
            if (!(ws > 0)) {
                return;
            }
            const float fw = compute_filter_weight(filter, xc, yc);
            const float inv_ws = 1.f / ws;
            // A zero share would add 0 (only turning a -0 in the caller's image into +0).
            if (render_image != nullptr && fw != 0.f) {
                float* out = render_image + 4 * q;
                // The share fw / ws is at most 1, so this cannot overflow where the
                // colour itself does not (color * fw alone did, for colours near 3e38).
                const float share = fw * inv_ws;
                atomic_add(out[0], color.x * share);
                atomic_add(out[1], color.y * share);
                atomic_add(out[2], color.z * share);
                atomic_add(out[3], color.w * share);
            }
            if (d_render_image != nullptr) {
                const float* d_pixel = d_render_image + 4 * q;
                const float dot =
                    d_pixel[0] * color.x + d_pixel[1] * color.y + d_pixel[2] * color.z + d_pixel[3] * color.w;
                // dot (w'_qs / W_q - w_qs W'_q / W_q^2); see the file comment.
                d_radius += filter_weight_radius_derivative(filter, xc, yc, dot * inv_ws);
                if (d_weight_image != nullptr && fw != 0.f) {
                    d_radius -= dot * fw * inv_ws * (d_weight_image[q] * inv_ws);
                }
                if (dot_mean_image != nullptr && fw != 0.f) {
                    atomic_add(dot_mean_image[q], dot * fw * inv_ws);
                }
            }
        };
        // Only pixels whose support holds the sample: elsewhere both the weight and its
        // radius derivative are zero (compute_filter_weight and
        // filter_weight_radius_derivative test the same offsets), and the terms added
        // there were +0.
        if (own_only) {
            splat(y * width + x, float(x) + 0.5f - pt.x, float(y) + 0.5f - pt.y);
        } else {
            for_each_support_pixel(filter.radius, width, height, x, y, pt, splat);
        }
        if (d_radius != 0.f) {
            atomic_add(scene.d_filter->radius, d_radius);
        }
    }

    // splat_sample's additions for the samples of a pixel p that reach it alone under a box
    // filter (where neither the weight nor its radius derivative depends on the offset):
    // the pixel's share found once, its image and J_q sums kept locally while its samples
    // run one after another (nothing else adds to the pixel meanwhile), the radius terms
    // added per sample as splat_sample adds them.
    struct HomeSplat {
        const render_kernel& k;
        int p;
        bool reached;  // the pixel has a positive weight sum
        float fw, inv_ws, share, d_w_scaled;
        kernels_detail::OwnPixelSum image;
        float dot_mean;
        // The last colour's terms.
        bool has_last = false;
        Vector4f last_color;
        float last_d_radius = 0.f, last_j = 0.f;

        HomeSplat(const render_kernel& kernel, int pixel)
            : k(kernel), p(pixel), image(kernel.render_image != nullptr ? kernel.render_image + 4 * pixel : nullptr,
                                         kernel.render_image != nullptr ? 4 : 0) {
            const float ws = k.weight_image[p];
            reached = ws > 0;
            fw = compute_filter_weight(*k.scene.filter, 0.f, 0.f);
            inv_ws = 1.f / ws;
            share = fw * inv_ws;
            d_w_scaled = k.d_weight_image != nullptr ? k.d_weight_image[p] * inv_ws : 0.f;
            dot_mean = k.dot_mean_image != nullptr ? k.dot_mean_image[p] : 0.f;
        }

        void add(int idx, const Vector4f& color, bool store_colour) {
            if (!isfinite(color)) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                if (k.sample_colors != nullptr && store_colour) {
                    float* out = k.sample_colors + 4 * int64_t(idx);
                    out[0] = out[1] = out[2] = out[3] = 0.f;
                }
                return;
            }
            if (k.sample_colors != nullptr && store_colour) {
                float* out = k.sample_colors + 4 * int64_t(idx);
                out[0] = color.x, out[1] = color.y, out[2] = color.z, out[3] = color.w;
            }
            if (!reached) {
                return;
            }
            if (k.render_image != nullptr && fw != 0.f) {
                image.v[0] += color.x * share;
                image.v[1] += color.y * share;
                image.v[2] += color.z * share;
                image.v[3] += color.w * share;
            }
            if (k.d_render_image != nullptr) {
                // The samples of a settled pixel share one colour: its terms found once.
                if (!has_last || std::memcmp(&color, &last_color, sizeof(color)) != 0) {
                    const float* d_pixel = k.d_render_image + 4 * p;
                    const float dot =
                        d_pixel[0] * color.x + d_pixel[1] * color.y + d_pixel[2] * color.z + d_pixel[3] * color.w;
                    last_d_radius = 0.f;
                    last_d_radius += filter_weight_radius_derivative(*k.scene.filter, 0.f, 0.f, dot * inv_ws);
                    if (k.d_weight_image != nullptr && fw != 0.f) {
                        last_d_radius -= dot * fw * inv_ws * d_w_scaled;
                    }
                    last_j = dot * fw * inv_ws;
                    last_color = color;
                    has_last = true;
                }
                if (k.dot_mean_image != nullptr && fw != 0.f) {
                    dot_mean += last_j;
                }
                if (last_d_radius != 0.f) {
                    atomic_add(k.scene.d_filter->radius, last_d_radius);
                }
            }
        }

        // Writes the local sums back (after the pixel's last sample).
        void finish() {
            if (k.render_image != nullptr) {
                image.store(4);
            }
            if (k.dot_mean_image != nullptr) {
                k.dot_mean_image[p] = dot_mean;
            }
        }
    };

    // Whether backward_pixels (engine/pixel_backward.h) may stand for operator() on every
    // sample: an image pass with pixel derivatives over the screen tiles, no distances.
    bool backward_by_pixel() const {
        return d_render_image != nullptr && tiles != nullptr && !use_prefiltering && eval_positions == nullptr &&
               sdf_image == nullptr && d_sdf_image == nullptr;
    }

private:
    void shade_and_splat(int idx, const Vector2f& pt, const Vector2f& npt, int x, int y, const Vector4f* bg,
                         Vector4f* d_bg, float* d_tr) const {
        Vector4f d_color(0.f, 0.f, 0.f, 0.f);
        if (d_render_image != nullptr && !gather_sample_d_color(pt, d_color)) {
            return;
        }
        const Vector4f* dc = d_render_image != nullptr ? &d_color : nullptr;
        Vector4f color;
        if (use_prefiltering) {
            color = sample_color_prefiltered(scene, bg, npt, dc, d_bg, d_tr);
        } else if (tiles != nullptr) {
            const int tile = tiles->tile_of_pixel(x, y);
            color = sample_color_in_tile(scene, tiles->begin(tile), tiles->end(tile), bg, npt, dc, nullptr, d_bg,
                                         d_tr);
        } else {
            color = sample_color(scene, bg, npt, dc, nullptr, d_bg, d_tr);
        }
        splat_sample(idx, pt, x, y, color);
    }
};
