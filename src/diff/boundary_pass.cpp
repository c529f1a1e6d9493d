#include "diff/boundary_pass.h"

#include <atomic>
#include <cmath>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/atomic.h"
#include "diff/boundary_box_sides.h"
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

void draw_boundary_sample_into(const SceneData& scene, uint64_t seed, int idx, BoundarySample& out,
                               const CdfGuide* shape_guide) {
    // Only what a rejected sample is read for is set up front: the pass draws into its
    // chunk's records, and clearing all of a record first and then copying the sampler's
    // data into it were a fifth of the draw.
    out.pt = Vector2f(0.f, 0.f);
    out.shape_id = -1;
    if (scene.num_total_shapes <= 0) {
        return;
    }
    // The same stream as pixel sample idx: u and t equal that sample's jitter.
    pcg32_state rng = init_pcg32(idx, seed);
    const float u = next_pcg32_float(&rng);
    const int sample_id = shape_guide != nullptr ? shape_guide->sample(u)
                                                 : sample(scene.sample_shapes_cdf, scene.num_total_shapes, u, nullptr);
    PELMORA_ASSERT(sample_id >= 0 && sample_id < scene.num_total_shapes);
    const int shape_id = scene.sample_shape_id[sample_id];
    const int shape_group_id = scene.sample_group_id[sample_id];
    PELMORA_ASSERT(shape_id >= 0 && shape_id < scene.num_shapes);
    PELMORA_ASSERT(shape_group_id >= 0 && shape_group_id < scene.num_shape_groups);
    const float shape_pmf = scene.sample_shapes_pmf[sample_id];
    if (!(shape_pmf > 0)) {
        return;
    }
    const float t = next_pcg32_float(&rng);
    Vector2f local_normal(0.f, 0.f);
    float boundary_pdf = 0;
    BoundaryData& data = out.data;
    const Vector2f local_pt =
        sample_boundary(scene, shape_group_id, shape_id, t, local_normal, boundary_pdf, data);
    if (!(boundary_pdf > 0) || !std::isfinite(boundary_pdf) || !isfinite(local_pt) || !isfinite(local_normal)) {
        return;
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
        return;
    }
    out.pt = Vector2f(canvas_pt.x / float(scene.canvas_width), canvas_pt.y / float(scene.canvas_height));
    out.local_pt = local_pt;
    out.normal = normal;
    out.shape_group_id = shape_group_id;
    out.shape_id = shape_id;
    out.t = t;
    out.pdf = pdf;
}

BoundarySample draw_boundary_sample(const SceneData& scene, uint64_t seed, int idx) {
    BoundarySample out{};
    draw_boundary_sample_into(scene, seed, idx, out);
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

namespace {

EdgeSampleSetup set_up_edge_sample(const SceneData& scene, const BoundarySample& bs, const float* weight_image,
                                   const float* d_render_image, int width, int height) {
    EdgeSampleSetup out;
    out.pixel = -1;
    if (bs.shape_id == -1) {
        return out;
    }
    // Only points inside the image count: pixel samples exist only there, so the
    // loss does not see a boundary outside it (not even less than a pixel outside,
    // which truncation toward zero would fold into the first column or row).
    const Vector2f screen_pt(float(width) * bs.pt.x, float(height) * bs.pt.y);
    if (!(screen_pt.x >= 0 && screen_pt.x < float(width) && screen_pt.y >= 0 && screen_pt.y < float(height))) {
        return out;
    }
    const int bx = min(int(screen_pt.x), width - 1);
    const int by = min(int(screen_pt.y), height - 1);

    // Gathered at the boundary point itself. (Gathering at the two offset points below
    // and averaging smeared every boundary passing within eps of a pixel's support edge,
    // e.g. a circle near where it touches a grid line, over both pixels: a bias.) A point
    // exactly on a support edge gets the mean of the two sides' weights there.
    out.d_color = gather_d_color_at_boundary(*scene.filter, d_render_image, weight_image, width, height, screen_pt);
    // A sample whose pixels the loss does not see contributes nothing: shading it would
    // only cost (sparse losses leave most of the image at zero).
    const Vector4f& d = out.d_color;
    if (d.x == 0.f && d.y == 0.f && d.z == 0.f && d.w == 0.f) {
        return out;
    }
    const float eps = 1e-4f;
    out.side_pts[0] = bs.pt - eps * bs.normal;
    out.side_pts[1] = bs.pt + eps * bs.normal;
    out.pixel = by * width + bx;
    return out;
}

// The sample's derivatives from the colours on its two sides (queries[0] and colors[0] at
// side_pts[0], inside the sampled normal).
TranslationContribution finish_edge_sample(const SceneData& scene, const BoundarySample& bs,
                                           const EdgeSampleSetup& setup, EdgeQuery queries[2],
                                           const Vector4f colors[2]) {
    const TranslationContribution none{-1, Vector2f(0.f, 0.f)};
    Vector2f normal = bs.normal;
    EdgeQuery& inside_query = queries[0];
    EdgeQuery& outside_query = queries[1];
    Vector4f color_inside = colors[0];
    Vector4f color_outside = colors[1];
    if (scene.shape_groups[bs.shape_group_id].is_clip && !bs.data.is_stroke) {
        // The outline of a clip region: the groups it clips show (or not) on the side the
        // sampled shape covers, whatever the clip group paints itself. The colours above
        // already carry the whole jump; this only tells which side is the shape's.
        clip_outline_query(scene, setup.side_pts[0], inside_query);
        clip_outline_query(scene, setup.side_pts[1], outside_query);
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
    const Vector4f d_color =
        setup.d_color * (1.f / float(int64_t(scene.canvas_width) * int64_t(scene.canvas_height)));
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
    return TranslationContribution{setup.pixel, normal * contrib};
}

const Vector4f* background_at(const float* background_image, int pixel) {
    return background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * pixel) : nullptr;
}

}  // namespace

TranslationContribution accumulate_edge_sample(const SceneData& scene, const BoundarySample& bs,
                                               const float* background_image, const float* weight_image,
                                               const float* d_render_image, int width, int height,
                                               const SceneTiles* tiles) {
    const EdgeSampleSetup setup = set_up_edge_sample(scene, bs, weight_image, d_render_image, width, height);
    if (setup.pixel < 0) {
        return TranslationContribution{-1, Vector2f(0.f, 0.f)};
    }
    EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false}, {bs.shape_group_id, bs.shape_id, false}};
    Vector4f colors[2];
    boundary_side_colors(scene, tiles, width, height, background_at(background_image, setup.pixel),
                         setup.side_pts, queries, colors);
    return finish_edge_sample(scene, bs, setup, queries, colors);
}

void accumulate_edge_pixel_run(const SceneData& scene, const BoundarySample* run, int run_size,
                               const float* background_image, const float* weight_image,
                               const float* d_render_image, int width, int height, const SceneTiles* tiles,
                               EdgeRunScratch& scratch, TranslationContribution* translation) {
    std::vector<EdgeSampleSetup>& setups = scratch.setups;
    if (setups.size() < size_t(run_size)) {
        setups.resize(size_t(run_size));
    }
    std::vector<unsigned char>& in_box = scratch.in_box;
    if (in_box.size() < size_t(run_size)) {
        in_box.resize(size_t(run_size));
    }
    // The samples whose two side points lie in their pixel's tile share one narrowed list.
    const float cw = float(scene.canvas_width), ch = float(scene.canvas_height);
    AABB box;
    int boxed = 0, tile = -1;
    PixelTile own;
    Vector2f first_pt(0.f, 0.f);
    for (int j = 0; j < run_size; j++) {
        setups[j] = set_up_edge_sample(scene, run[j], weight_image, d_render_image, width, height);
        in_box[j] = 0;
        if (setups[j].pixel < 0 || tiles == nullptr) {
            continue;
        }
        if (setups[j].pixel != own.pixel) {
            own.set(*tiles, width, height, setups[j].pixel);
        }
        if (!own.holds(width, height, setups[j].side_pts[0]) || !own.holds(width, height, setups[j].side_pts[1])) {
            continue;
        }
        // The pixel's samples share its tile.
        tile = own.tile;
        for (int k = 0; k < 2; k++) {
            const Vector2f pt(setups[j].side_pts[k].x * cw, setups[j].side_pts[k].y * ch);
            if (boxed == 0 && k == 0) {
                first_pt = pt;
            }
            box = merge(box, pt);
        }
        in_box[j] = 1;
        boxed++;
    }
    // One sample alone gains nothing from narrowing: it walks the tile once anyway.
    const bool narrowed = boxed >= 2 && narrow_tile_to_box(scene, tiles->begin(tile), tiles->end(tile), box,
                                                           first_pt, scratch.box);
    for (int j = 0; j < run_size; j++) {
        const EdgeSampleSetup& setup = setups[j];
        TranslationContribution tc{-1, Vector2f(0.f, 0.f)};
        if (setup.pixel >= 0) {
            const BoundarySample& bs = run[j];
            const Vector4f* bg = background_at(background_image, setup.pixel);
            EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false},
                                    {bs.shape_group_id, bs.shape_id, false}};
            Vector4f colors[2];
            if (narrowed && in_box[j]) {
                boundary_side_colors_in_box(scene, scratch.box, tiles->begin(tile), tiles->end(tile), bg,
                                            setup.side_pts, queries, colors);
            } else {
                boundary_side_colors(scene, tiles, width, height, bg, setup.side_pts, queries, colors);
            }
            tc = finish_edge_sample(scene, bs, setup, queries, colors);
        }
        if (translation != nullptr) {
            translation[j] = tc;
        }
    }
}

namespace {

int boundary_sort_squares(int width, int height, int& squares_x) {
    squares_x = (width + kBoundarySortPixels - 1) / kBoundarySortPixels;
    return squares_x * ((height + kBoundarySortPixels - 1) / kBoundarySortPixels);
}

static_assert(kBoundarySortPixels * kBoundarySortPixels <= 256, "a pixel's place in its square is a byte");

// Index ranges a chunk is drawn, counted and scattered in: enough to spread the draw
// evenly over the threads, fewer on large images, whose per-range counts of every
// square would otherwise outgrow the chunk's own records.
int boundary_sort_ranges(int num_squares) {
    return std::clamp(kBoundarySortCountBudget / std::max(1, num_squares), kBoundarySortRangesMin,
                      kBoundarySortRangesMax);
}

// The screen square of a sample the edge kernel will use, or -1 for one it returns at
// once for (none drawn, or outside the image), and its pixel's place in the square.
int boundary_sort_square(const BoundarySample& bs, int width, int height, int squares_x, uint8_t& place) {
    place = 0;
    if (bs.shape_id == -1) {
        return -1;
    }
    const float sx = float(width) * bs.pt.x, sy = float(height) * bs.pt.y;
    if (!(sx >= 0 && sx < float(width) && sy >= 0 && sy < float(height))) {
        return -1;
    }
    const int bx = min(int(sx), width - 1), by = min(int(sy), height - 1);
    place = uint8_t((by % kBoundarySortPixels) * kBoundarySortPixels + bx % kBoundarySortPixels);
    return (by / kBoundarySortPixels) * squares_x + bx / kBoundarySortPixels;
}

// An entry of the by-square order: the sample's chunk position with its pixel's place
// in the square, so that the by-pixel pass reads the places in its own order instead of
// looking each of them up at random.
static_assert(int64_t(kBoundaryChunkSamples) * 256 <= INT32_MAX, "a chunk position and a place fit one int");
inline int pack_sort_entry(int position, uint8_t place) { return position * 256 + place; }
inline int sort_entry_position(int entry) { return entry >> 8; }
inline int sort_entry_place(int entry) { return entry & 255; }

// Chunks of fewer samples scatter their sort entries on the calling thread alone.
constexpr int kSpreadScatterSamples = 1 << 16;

// Records the by-pixel pass fetches ahead of the one it copies.
constexpr int kGatherAhead = 16;

template <typename T>
T* allocate_raw(size_t n) {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "raw slots are written by plain assignment and never destroyed");
    return static_cast<T*>(::operator new[](n * sizeof(T), std::nothrow));
}

}  // namespace

BoundaryPassScratch::BoundaryPassScratch(int num_samples, bool with_translation, int width, int height)
    : with_translation(with_translation), width(width), height(height) {
    capacity = size_t(std::max(0, std::min(num_samples, kBoundaryChunkSamples)));
    int squares_x = 0;
    const size_t squares = size_t(boundary_sort_squares(width, height, squares_x));
    const size_t n = capacity;
    samples.reset(allocate_raw<BoundarySample>(n));
    grouped.reset(allocate_raw<BoundarySample>(n));
    order.reset(allocate_raw<int>(n));
    square_of.reset(allocate_raw<int>(n));
    place_of.reset(allocate_raw<uint8_t>(n));
    pixel_of.reset(allocate_raw<int>(n));
    if (with_translation) {
        translation.reset(allocate_raw<TranslationContribution>(n));
    }
    bool ok = samples != nullptr && grouped != nullptr && order != nullptr && square_of != nullptr &&
              place_of != nullptr && pixel_of != nullptr &&
              (!with_translation || translation != nullptr);
    if (ok) {
        try {
            square_start.resize(squares + 1);
            block_counts.resize(squares * size_t(boundary_sort_ranges(int(squares))));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        throw std::runtime_error("render: cannot allocate " +
                                 std::to_string(n * (2 * sizeof(BoundarySample) + 3 * sizeof(int) + sizeof(uint8_t) +
                                                     (with_translation ? sizeof(TranslationContribution) : 0)) +
                                                squares * size_t(1 + boundary_sort_ranges(int(squares))) * sizeof(int)) +
                                 " bytes for the boundary pass");
    }
}

bool BoundaryPassScratch::serves(int num_samples, bool translation, int w, int h) const {
    // The squares and their counts follow the image size; the per-sample arrays need room
    // for one chunk and are written before they are read.
    return w == width && h == height && (translation == false || with_translation) &&
           capacity >= size_t(std::max(0, std::min(num_samples, kBoundaryChunkSamples)));
}

size_t BoundaryPassScratch::bytes() const {
    return capacity * (2 * sizeof(BoundarySample) + 3 * sizeof(int) + sizeof(uint8_t) +
                       (with_translation ? sizeof(TranslationContribution) : 0)) +
           (square_start.size() + block_counts.size()) * sizeof(int);
}

namespace {

std::mutex kept_scratch_mutex;
std::unique_ptr<BoundaryPassScratch> kept_scratch;

}  // namespace

std::unique_ptr<BoundaryPassScratch> take_boundary_scratch(int num_samples, bool translation, int width, int height) {
    {
        std::lock_guard<std::mutex> lock(kept_scratch_mutex);
        if (kept_scratch != nullptr && kept_scratch->serves(num_samples, translation, width, height)) {
            return std::move(kept_scratch);
        }
    }
    return std::make_unique<BoundaryPassScratch>(num_samples, translation, width, height);
}

void keep_boundary_scratch(std::unique_ptr<BoundaryPassScratch> scratch) {
    if (scratch == nullptr || scratch->bytes() > kKeptBoundaryScratchBytes) {
        return;
    }
    std::unique_ptr<BoundaryPassScratch> replaced;  // freed outside the lock
    std::lock_guard<std::mutex> lock(kept_scratch_mutex);
    replaced = std::move(kept_scratch);
    kept_scratch = std::move(scratch);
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
    uint8_t* place_of = scratch.place_of.get();
    BoundarySample* grouped = scratch.grouped.get();
    int* pixel_of = scratch.pixel_of.get();
    int* square_start = scratch.square_start.data();
    const int ranges = boundary_sort_ranges(num_squares);
    PELMORA_ASSERT(scratch.block_counts.size() == size_t(num_squares) * size_t(ranges));
    int* block_counts = scratch.block_counts.data();
    TranslationContribution* translation = d_translation != nullptr ? scratch.translation.get() : nullptr;
    CdfGuide shape_guide;
    shape_guide.build(scene.sample_shapes_cdf, scene.num_total_shapes);
    for (int64_t chunk_begin = 0; chunk_begin < count; chunk_begin += kBoundaryChunkSamples) {
        const int chunk_size = int(std::min<int64_t>(kBoundaryChunkSamples, count - chunk_begin));
        // 1. Draw the chunk's samples, each index range counting its samples per screen
        // square as it goes.
        const auto sort_range = [chunk_size, ranges](int64_t b, int& begin, int& end) {
            begin = int(b * chunk_size / ranges);
            end = int((b + 1) * chunk_size / ranges);
        };
        parallel_for_host(
            [&](int64_t b) {
                int* counts = block_counts + b * num_squares;
                std::fill(counts, counts + num_squares, 0);
                int begin, end;
                sort_range(b, begin, end);
                for_each_index(begin, end, [&](int64_t i) {
                    draw_boundary_sample_into(scene, seed, int(chunk_begin + i), samples[i], &shape_guide);
                    square_of[i] = boundary_sort_square(samples[i], width, height, squares_x, place_of[i]);
                    if (square_of[i] >= 0) {
                        counts[square_of[i]]++;
                    }
                });
            },
            ranges, 1);
        // 2. Group them by screen square, in index order within a square: a counting sort
        // whose counting and scattering run on the contiguous index ranges. Range b's
        // samples of a square go after those of the ranges before it: the order of one
        // serial pass. First each range's slot in each square, counted from the square's
        // start, and the square's total; then the squares' starts.
        parallel_for_host(
            [&](int64_t k) {
                int slot = 0;
                for (int b = 0; b < ranges; b++) {
                    const int n = block_counts[b * num_squares + k];
                    block_counts[b * num_squares + k] = slot;
                    slot += n;
                }
                square_start[k + 1] = slot;
            },
            num_squares, 64);
        square_start[0] = 0;
        for (int k = 0; k < num_squares; k++) {
            square_start[k + 1] += square_start[k];
        }
        const int used = square_start[num_squares];
        // A few nanoseconds a sample: a small chunk's scatter is done before the workers
        // woken for it would arrive (16 K samples: 55 us alone, 0.6-0.8 ms spread over 15
        // threads here), and the ranges' order of one serial pass is kept either way.
        const bool spread_scatter = chunk_size >= kSpreadScatterSamples;
        parallel_for_host(
            [&](int64_t b) {
                int* next = block_counts + b * num_squares;
                int begin, end;
                sort_range(b, begin, end);
                for (int i = begin; i < end; i++) {
                    const int k = square_of[i];
                    if (k >= 0) {
                        order[square_start[k] + next[k]++] = pack_sort_entry(i, place_of[i]);
                    }
                }
            },
            ranges, claim_chunk(ranges, spread_scatter));
        // Within a square, by pixel (in index order within a pixel): the edge kernel
        // takes a pixel's samples together. The records move into that order here.
        parallel_for_host(
            [&](int64_t k) {
                const int begin = square_start[k], end = square_start[k + 1];
                int slot[kBoundarySortPixels * kBoundarySortPixels + 1] = {};
                for (int j = begin; j < end; j++) {
                    slot[sort_entry_place(order[j]) + 1]++;
                }
                slot[0] = begin;
                for (int q = 1; q <= kBoundarySortPixels * kBoundarySortPixels; q++) {
                    slot[q] += slot[q - 1];
                }
                for (int j = begin; j < end; j++) {
                    // The records come from all over the chunk: ask for them ahead.
                    if (j + kGatherAhead < end) {
                        const char* ahead =
                            reinterpret_cast<const char*>(&samples[sort_entry_position(order[j + kGatherAhead])]);
                        __builtin_prefetch(ahead);
                        __builtin_prefetch(ahead + sizeof(BoundarySample) - 1);
                    }
                    const int place = sort_entry_place(order[j]);
                    const int to = slot[place]++;
                    grouped[to] = samples[sort_entry_position(order[j])];
                    pixel_of[to] = int(k) * (kBoundarySortPixels * kBoundarySortPixels) + place;
                }
            },
            num_squares, 16);
        // 3. Use them in that order, block j of the grouped order into lane j, a pixel's
        // samples of a block at a time.
        parallel_for_host(
            [&](int64_t block) {
                AccumulationScope scope(AccumulationMode{lanes.lane(int(block)), /*exclusive=*/false});
                EdgeRunScratch run_scratch;
                const int begin = int(block * used / num_blocks), end = int((block + 1) * used / num_blocks);
                int k = begin;
                while (k < end) {
                    int run_end = k + 1;
                    while (run_end < end && pixel_of[run_end] == pixel_of[k]) {
                        run_end++;
                    }
                    accumulate_edge_pixel_run(scene, grouped + k, run_end - k, background_image,
                                              weight_image, d_render_image, width, height, tiles, run_scratch,
                                              translation != nullptr ? translation + k : nullptr);
                    k = run_end;
                }
            },
            num_blocks, 1);
        if (translation != nullptr) {
            // Square by square: a pixel lies in one square, whose samples are in index
            // order, so each pixel still gets its additions in sample order.
            parallel_for_host(
                [&](int64_t square) {
                    for (int k = square_start[square]; k < square_start[square + 1]; k++) {
                        const TranslationContribution& tc = translation[k];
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
