#include "diff/boundary_pass.h"

#include <atomic>
#include <cmath>
#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/atomic.h"
#include "diff/boundary_gradient.h"
#include "diff/boundary_side_colors.h"
#include "core/cdf.h"
#include "geometry/edge_query.h"
#include "shading/filter.h"
#include "core/invariant.h"
#include "core/parallel.h"
#include "core/pcg.h"
#include "engine/point_color.h"
#include "engine/render_status.h"
#include "shading/sample_color.h"

namespace {

void flag_non_finite() { render_status().non_finite.store(true, std::memory_order_relaxed); }

// Sets the query's hit when its shape by itself covers the screen point under its
// group's fill rule.
void clip_outline_query(const SceneData& scene, const Vector2f& npt, EdgeQuery& query) {
    const Vector2f pt(npt.x * float(scene.canvas_width), npt.y * float(scene.canvas_height));
    is_inside(scene, query.shape_group_id, pt, &query);
}

// The colours at both side points of a boundary sample and their queries: one walk of
// their tile when both lie in the same one (almost all do: they are a tenth of a pixel
// apart), one point at a time otherwise.
void boundary_side_colors(const SceneData& scene, const SceneTiles* tiles, int width, int height,
                          const Vector4f* bg, const Vector2f npt[2], EdgeQuery queries[2], Vector4f colors[2]) {
    if (tiles != nullptr) {
        int tile[2];
        for (int k = 0; k < 2; k++) {
            const float sx = npt[k].x * float(width), sy = npt[k].y * float(height);
            tile[k] = sx >= 0 && sy >= 0 && sx < float(width) && sy < float(height)
                          ? tiles->tile_of_pixel(std::min(int(sx), width - 1), std::min(int(sy), height - 1))
                          : -1;
        }
        if (tile[0] >= 0 && tile[0] == tile[1]) {
            boundary_side_colors_in_tile(scene, tiles->begin(tile[0]), tiles->end(tile[0]), bg, npt, queries,
                                         colors);
            return;
        }
    }
    for (int k = 0; k < 2; k++) {
        colors[k] = color_at_point(scene, tiles, width, height, bg, npt[k], &queries[k]);
    }
}

}  // namespace

BoundarySample draw_boundary_sample(const SceneData& scene, uint64_t seed, int idx) {
    BoundarySample out{};
    out.pt = Vector2f(0.f, 0.f);
    out.shape_id = -1;
    if (scene.num_total_shapes <= 0) {
        return out;
    }
    // The same stream as pixel sample idx: u and t equal that sample's jitter.
    pcg32_state rng = init_pcg32(idx, seed);
    const float u = next_pcg32_float(&rng);
    const int sample_id = sample(scene.sample_shapes_cdf, scene.num_total_shapes, u, nullptr);
    PELMORA_ASSERT(sample_id >= 0 && sample_id < scene.num_total_shapes);
    const int shape_id = scene.sample_shape_id[sample_id];
    const int shape_group_id = scene.sample_group_id[sample_id];
    PELMORA_ASSERT(shape_id >= 0 && shape_id < scene.num_shapes);
    PELMORA_ASSERT(shape_group_id >= 0 && shape_group_id < scene.num_shape_groups);
    const float shape_pmf = scene.sample_shapes_pmf[sample_id];
    if (!(shape_pmf > 0)) {
        return out;
    }
    const float t = next_pcg32_float(&rng);
    Vector2f local_normal(0.f, 0.f);
    float boundary_pdf = 0;
    BoundaryData data;
    const Vector2f local_pt =
        sample_boundary(scene, shape_group_id, shape_id, t, local_normal, boundary_pdf, data);
    if (!(boundary_pdf > 0) || !std::isfinite(boundary_pdf) || !isfinite(local_pt) || !isfinite(local_normal)) {
        return out;
    }
    const ShapeGroup& group = scene.shape_groups[shape_group_id];
    const Vector2f canvas_pt = xform_pt(group.shape_to_canvas, local_pt);
    // Normals go with the inverse transpose of the local Jacobian (for an affine
    // transform its upper-left block); J^-T n is cof(J) n / det J.
    const Jacobian2x2 jac = xform_pt_jacobian(group.shape_to_canvas, local_pt);
    const float det_j = jac.a * jac.d - jac.b * jac.c;
    const Vector2f cof_n(jac.d * local_normal.x - jac.c * local_normal.y,
                         -jac.b * local_normal.x + jac.a * local_normal.y);
    const Vector2f normal = normalize(cof_n) * (det_j < 0 ? -1.f : 1.f);
    // The sampled density is per unit shape-space length; a canvas length element is
    // |J tau| times longer, tau the unit tangent (the quarter-turned normal).
    const float length_scale = length(apply(jac, Vector2f(-local_normal.y, local_normal.x)));
    const float pdf = shape_pmf * boundary_pdf / length_scale;
    if (!(det_j != 0) || !isfinite(canvas_pt) || !isfinite(normal) || !(pdf > 0) || !std::isfinite(pdf)) {
        return out;
    }
    out.pt = Vector2f(canvas_pt.x / float(scene.canvas_width), canvas_pt.y / float(scene.canvas_height));
    out.local_pt = local_pt;
    out.normal = normal;
    out.shape_group_id = shape_group_id;
    out.shape_id = shape_id;
    out.t = t;
    out.data = data;
    out.pdf = pdf;
    return out;
}

void render_edge_kernel::operator()(int idx) const {
    const TranslationContribution tc = accumulate_edge_sample(scene, boundary_samples[boundary_ids[idx]],
                                                              background_image, weight_image, d_render_image,
                                                              width, height);
    if (tc.pixel >= 0 && d_translation != nullptr) {
        atomic_add(&d_translation[2 * tc.pixel], tc.d);
    }
}

TranslationContribution accumulate_edge_sample(const SceneData& scene, const BoundarySample& bs,
                                               const float* background_image, const float* weight_image,
                                               const float* d_render_image, int width, int height,
                                               const SceneTiles* tiles) {
    const TranslationContribution none{-1, Vector2f(0.f, 0.f)};
    if (bs.shape_id == -1) {
        return none;
    }
    // Only points inside the image count: pixel samples exist only there, so the
    // loss does not see a boundary outside it (not even less than a pixel outside,
    // which truncation toward zero would fold into the first column or row).
    const Vector2f screen_pt(float(width) * bs.pt.x, float(height) * bs.pt.y);
    if (!(screen_pt.x >= 0 && screen_pt.x < float(width) && screen_pt.y >= 0 && screen_pt.y < float(height))) {
        return none;
    }
    const int bx = min(int(screen_pt.x), width - 1);
    const int by = min(int(screen_pt.y), height - 1);
    const int p = by * width + bx;

    // Gathered at the boundary point itself. (Gathering at the two offset points below
    // and averaging smeared every boundary passing within eps of a pixel's support edge,
    // e.g. a circle near where it touches a grid line, over both pixels: a bias.) A point
    // exactly on a support edge gets the mean of the two sides' weights there.
    Vector4f d_color = gather_d_color_at_boundary(*scene.filter, d_render_image, weight_image, width, height,
                                                  screen_pt);
    // A sample whose pixels the loss does not see contributes nothing: shading it would
    // only cost (sparse losses leave most of the image at zero).
    if (d_color.x == 0.f && d_color.y == 0.f && d_color.z == 0.f && d_color.w == 0.f) {
        return none;
    }

    const Vector4f* bg =
        background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * p) : nullptr;
    Vector2f normal = bs.normal;
    const float eps = 1e-4f;
    const Vector2f side_pts[2] = {bs.pt - eps * normal, bs.pt + eps * normal};
    EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false}, {bs.shape_group_id, bs.shape_id, false}};
    Vector4f colors[2];
    boundary_side_colors(scene, tiles, width, height, bg, side_pts, queries, colors);
    EdgeQuery& inside_query = queries[0];
    EdgeQuery& outside_query = queries[1];
    Vector4f color_inside = colors[0];
    Vector4f color_outside = colors[1];
    if (scene.shape_groups[bs.shape_group_id].is_clip && !bs.data.is_stroke) {
        // The outline of a clip region: the groups it clips show (or not) on the side the
        // sampled shape covers, whatever the clip group paints itself. The colours above
        // already carry the whole jump; this only tells which side is the shape's.
        clip_outline_query(scene, bs.pt - eps * normal, inside_query);
        clip_outline_query(scene, bs.pt + eps * normal, outside_query);
    }
    if (!inside_query.hit) {
        if (!outside_query.hit) {
            return none;  // hidden here
        }
        // The shape shows on the far side: let the normal point from where it shows.
        normal = -normal;
        swap_(color_inside, color_outside);
    }

    // The canvas area in 64 bits: as an int product it wrapped (and flipped the sign of
    // every boundary derivative) beyond 46340 x 46340.
    d_color = d_color * (1.f / float(int64_t(scene.canvas_width) * int64_t(scene.canvas_height)));
    if (!isfinite(d_color) || !isfinite(color_inside) || !isfinite(color_outside)) {
        flag_non_finite();
        return none;
    }
    const float pdf = bs.pdf;
    if (!(pdf > 0) || !std::isfinite(pdf)) {
        return none;
    }
    const float contrib = ((color_inside.x - color_outside.x) * d_color.x +
                           (color_inside.y - color_outside.y) * d_color.y +
                           (color_inside.z - color_outside.z) * d_color.z +
                           (color_inside.w - color_outside.w) * d_color.w) /
                          pdf;
    if (!std::isfinite(contrib)) {
        flag_non_finite();
        return none;
    }
    if (contrib == 0) {
        return none;
    }
    accumulate_boundary_gradient(scene.shapes[bs.shape_id], contrib, bs.t, normal, bs.data,
                                 scene.d_shapes[bs.shape_id], scene.shape_groups[bs.shape_group_id].shape_to_canvas,
                                 bs.local_pt, scene.d_shape_groups[bs.shape_group_id].shape_to_canvas);
    return TranslationContribution{p, normal * contrib};
}

namespace {

int boundary_sort_squares(int width, int height, int& squares_x) {
    squares_x = (width + kBoundarySortPixels - 1) / kBoundarySortPixels;
    return squares_x * ((height + kBoundarySortPixels - 1) / kBoundarySortPixels);
}

// The screen square of a sample the edge kernel will use, or -1 for one it returns at
// once for (none drawn, or outside the image).
int boundary_sort_square(const BoundarySample& bs, int width, int height, int squares_x) {
    if (bs.shape_id == -1) {
        return -1;
    }
    const float sx = float(width) * bs.pt.x, sy = float(height) * bs.pt.y;
    if (!(sx >= 0 && sx < float(width) && sy >= 0 && sy < float(height))) {
        return -1;
    }
    const int bx = min(int(sx), width - 1), by = min(int(sy), height - 1);
    return (by / kBoundarySortPixels) * squares_x + bx / kBoundarySortPixels;
}

// Records fetched ahead of their use in the grouped order: enough to cover a memory
// access behind a few hundred nanoseconds of edge kernel each.
constexpr int kPrefetchAhead = 8;

template <typename T>
T* allocate_raw(size_t n) {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "raw slots are written by plain assignment and never destroyed");
    return static_cast<T*>(::operator new[](n * sizeof(T), std::nothrow));
}

}  // namespace

BoundaryPassScratch::BoundaryPassScratch(int num_samples, bool with_translation, int width, int height) {
    capacity = size_t(std::max(0, std::min(num_samples, kBoundaryChunkSamples)));
    int squares_x = 0;
    const size_t squares = size_t(boundary_sort_squares(width, height, squares_x));
    const size_t n = capacity;
    samples.reset(allocate_raw<BoundarySample>(n));
    order.reset(allocate_raw<int>(n));
    square_of.reset(allocate_raw<int>(n));
    if (with_translation) {
        translation.reset(allocate_raw<TranslationContribution>(n));
    }
    bool ok = samples != nullptr && order != nullptr && square_of != nullptr &&
              (!with_translation || translation != nullptr);
    if (ok) {
        try {
            square_start.resize(squares + 1);
            block_counts.resize(squares * kBoundarySortBlocks);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        throw std::runtime_error("render: cannot allocate " +
                                 std::to_string(n * (sizeof(BoundarySample) + 2 * sizeof(int) +
                                                     (with_translation ? sizeof(TranslationContribution) : 0)) +
                                                squares * (1 + kBoundarySortBlocks) * sizeof(int)) +
                                 " bytes for the boundary pass");
    }
}

void run_boundary_pass(const SceneData& scene, const float* background_image, const float* weight_image,
                       const float* d_render_image, float* d_translation, int width, int height, int num_samples_x,
                       int num_samples_y, uint64_t seed, const SceneTiles* tiles, const DerivativeLanes& lanes,
                       BoundaryPassScratch& scratch) {
    const int64_t count = int64_t(width) * height * num_samples_x * num_samples_y;
    if (count <= 0 || d_render_image == nullptr || weight_image == nullptr) {
        return;
    }
    PELMORA_ASSERT(count <= INT32_MAX);
    const size_t chunk_capacity = size_t(std::min<int64_t>(count, kBoundaryChunkSamples));
    PELMORA_ASSERT(scratch.capacity >= chunk_capacity);
    PELMORA_ASSERT(d_translation == nullptr || scratch.translation != nullptr);
    int squares_x = 0;
    const int num_squares = boundary_sort_squares(width, height, squares_x);
    PELMORA_ASSERT(scratch.square_start.size() == size_t(num_squares) + 1);
    const int num_blocks = std::min(lanes.size(), backward_block_count(count));
    BoundarySample* samples = scratch.samples.get();
    int* order = scratch.order.get();
    int* square_of = scratch.square_of.get();
    int* square_start = scratch.square_start.data();
    PELMORA_ASSERT(scratch.block_counts.size() == size_t(num_squares) * kBoundarySortBlocks);
    int* block_counts = scratch.block_counts.data();
    TranslationContribution* translation = d_translation != nullptr ? scratch.translation.get() : nullptr;
    const TranslationContribution none{-1, Vector2f(0.f, 0.f)};
    for (int64_t chunk_begin = 0; chunk_begin < count; chunk_begin += kBoundaryChunkSamples) {
        const int chunk_size = int(std::min<int64_t>(kBoundaryChunkSamples, count - chunk_begin));
        // 1. Draw the chunk's samples.
        parallel_for_host(
            [&](int64_t block) {
                const int begin = int(block * chunk_size / num_blocks), end = int((block + 1) * chunk_size / num_blocks);
                for_each_index(begin, end, [&](int64_t i) {
                    samples[i] = draw_boundary_sample(scene, seed, int(chunk_begin + i));
                    square_of[i] = boundary_sort_square(samples[i], width, height, squares_x);
                    if (translation != nullptr) {
                        translation[i] = none;
                    }
                });
            },
            num_blocks, 1);
        // 2. Group them by screen square, in index order within a square: a counting sort
        // whose counting and scattering run on contiguous index ranges (serial, they were
        // a millisecond per chunk with every other thread idle). Range b's samples of a
        // square go after those of the ranges before it: the order of one serial pass.
        const auto sort_range = [chunk_size](int64_t b, int& begin, int& end) {
            begin = int(b * chunk_size / kBoundarySortBlocks);
            end = int((b + 1) * chunk_size / kBoundarySortBlocks);
        };
        parallel_for_host(
            [&](int64_t b) {
                int* counts = block_counts + b * num_squares;
                std::fill(counts, counts + num_squares, 0);
                int begin, end;
                sort_range(b, begin, end);
                for (int i = begin; i < end; i++) {
                    if (square_of[i] >= 0) {
                        counts[square_of[i]]++;
                    }
                }
            },
            kBoundarySortBlocks, 1);
        // Square totals, their running sum, and each range's first slot in each square.
        square_start[0] = 0;
        for (int k = 0; k < num_squares; k++) {
            int total = 0;
            for (int b = 0; b < kBoundarySortBlocks; b++) {
                total += block_counts[b * num_squares + k];
            }
            square_start[k + 1] = square_start[k] + total;
        }
        parallel_for_host(
            [&](int64_t k) {
                int slot = square_start[k];
                for (int b = 0; b < kBoundarySortBlocks; b++) {
                    const int n = block_counts[b * num_squares + k];
                    block_counts[b * num_squares + k] = slot;
                    slot += n;
                }
            },
            num_squares, 64);
        const int used = square_start[num_squares];
        parallel_for_host(
            [&](int64_t b) {
                int* next = block_counts + b * num_squares;
                int begin, end;
                sort_range(b, begin, end);
                for (int i = begin; i < end; i++) {
                    if (square_of[i] >= 0) {
                        order[next[square_of[i]]++] = i;
                    }
                }
            },
            kBoundarySortBlocks, 1);
        // 3. Use them in that order, block j of the grouped order into lane j.
        parallel_for_host(
            [&](int64_t block) {
                AccumulationScope scope(AccumulationMode{lanes.lane(int(block)), /*exclusive=*/false});
                const int begin = int(block * used / num_blocks), end = int((block + 1) * used / num_blocks);
                for_each_index(begin, end, [&](int64_t k) {
                    // The grouped order reads the chunk's records out of order: fetch ahead.
                    if (k + kPrefetchAhead < end) {
                        const char* ahead = reinterpret_cast<const char*>(&samples[order[k + kPrefetchAhead]]);
                        __builtin_prefetch(ahead);
                        __builtin_prefetch(ahead + sizeof(BoundarySample) - 1);
                    }
                    const int i = order[k];
                    const TranslationContribution tc = accumulate_edge_sample(
                        scene, samples[i], background_image, weight_image, d_render_image, width, height, tiles);
                    if (translation != nullptr) {
                        translation[i] = tc;
                    }
                });
            },
            num_blocks, 1);
        if (translation != nullptr) {
            // Square by square: a pixel lies in one square, whose samples are in index
            // order, so each pixel still gets its additions in sample order.
            parallel_for_host(
                [&](int64_t square) {
                    for (int k = square_start[square]; k < square_start[square + 1]; k++) {
                        const TranslationContribution& tc = translation[order[k]];
                        if (tc.pixel >= 0) {
                            d_translation[2 * tc.pixel] += tc.d.x;
                            d_translation[2 * tc.pixel + 1] += tc.d.y;
                        }
                    }
                },
                num_squares, 16);
        }
    }
}
