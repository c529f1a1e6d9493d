#include "engine/exact/exact_render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "core/invariant.h"
#include "core/parallel.h"
#include "engine/exact/coverage_walk.h"
#include "engine/exact/exact_geometry.h"
#include "engine/exact/work_blocks.h"
#include "engine/render_checks.h"
#include "engine/render_status.h"
#include "shading/opacity_layers.h"
#include "shading/paint.h"

namespace {

// Rows per band: fixed, so that the partition (and every sum) is independent of the
// number of threads.
constexpr int band_rows = 8;

// Bands per block: at least this many estimated cell visits (image pixels plus the
// layers' box cells in the band; about 0.1 ms), so that a small image or scene is not
// spread over threads that would each wake up for a few microseconds of work.
constexpr double min_band_block_work = 16000.0;
// Below this much work in all (about 0.5 ms) the bands run on the calling thread alone.
constexpr double serial_band_work = 80000.0;

std::vector<double> band_work(const ExactGeometry& geometry, int width, int height, int num_bands) {
    std::vector<double> work(size_t(num_bands), 0.0);
    for (int b = 0; b < num_bands; b++) {
        work[size_t(b)] = double(width) * double(std::min(band_rows, height - b * band_rows));
    }
    for (const ExactLayer& layer : geometry.layers) {
        if (layer.x0 >= layer.x1 || layer.y0 >= layer.y1) {
            continue;
        }
        for (int b = layer.y0 / band_rows; b * band_rows < layer.y1; b++) {
            const int rows = std::min(layer.y1, (b + 1) * band_rows) - std::max(layer.y0, b * band_rows);
            work[size_t(b)] += double(rows) * double(layer.x1 - layer.x0);
        }
    }
    return work;
}

// A band's own copy of one paint's derivative record, added into the scene's afterwards.
struct PaintShadow {
    ColorType type;
    Constant constant{};
    LinearGradient linear;
    RadialGradient radial;
    std::vector<float> offsets, colors;

    PaintShadow(ColorType type_, const void* paint) : type(type_) {
        int stops = 0;
        if (type == ColorType::LinearGradient) {
            stops = static_cast<const LinearGradient*>(paint)->num_stops;
        } else if (type == ColorType::RadialGradient) {
            stops = static_cast<const RadialGradient*>(paint)->num_stops;
        }
        offsets.assign(size_t(stops), 0.f);
        colors.assign(size_t(4 * stops), 0.f);
        constant.color = Vector4f(0.f, 0.f, 0.f, 0.f);
        linear.num_stops = radial.num_stops = stops;
        linear.stop_offsets = radial.stop_offsets = offsets.data();
        linear.stop_colors = radial.stop_colors = colors.data();
    }
    void* record() {
        switch (type) {
            case ColorType::Constant:
                return &constant;
            case ColorType::LinearGradient:
                return &linear;
            default:
                return &radial;
        }
    }
    void add_into(void* scene_record) const {
        auto add_stops = [&](float* d_offsets, float* d_colors) {
            for (size_t i = 0; i < offsets.size(); i++) {
                d_offsets[i] += offsets[i];
            }
            for (size_t i = 0; i < colors.size(); i++) {
                d_colors[i] += colors[i];
            }
        };
        switch (type) {
            case ColorType::Constant:
                static_cast<Constant*>(scene_record)->color += constant.color;
                return;
            case ColorType::LinearGradient: {
                auto* d = static_cast<LinearGradient*>(scene_record);
                d->begin += linear.begin;
                d->end += linear.end;
                add_stops(d->stop_offsets, d->stop_colors);
                return;
            }
            default: {
                auto* d = static_cast<RadialGradient*>(scene_record);
                d->center += radial.center;
                d->radius += radial.radius;
                add_stops(d->stop_offsets, d->stop_colors);
                return;
            }
        }
    }
};

// One piece of an edge's walk over a layer's cells (walk_edge's), kept from the forward
// deposit for the backward pass, and the run of pieces of one edge.
struct EdgePiece {
    float t0, t1;
    int col, row;
};
struct EdgeWalk {
    int edge;
    size_t first, last;  // into the band's pieces
};

// A vertex derivative from one band: edge `edge` moved its ends by d_a and d_b.
struct EdgeDerivative {
    int edge;
    Vector2f d_a, d_b;
};

struct BandOutput {
    std::vector<EdgeDerivative> edge_derivatives;
    std::vector<std::unique_ptr<PaintShadow>> paints;  // per layer, created when touched
    std::vector<double> d_opacity;                       // per opacity layer of the scene
};

// Set by any band, read after the pass.
struct BandFaults {
    std::atomic<bool> non_finite_input{false}, non_finite_output{false};
};

class ExactPass {
public:
    ExactPass(const SceneData& scene, const ExactGeometry& geometry, const float* background, float* image,
              float* d_background, const float* d_image, float* d_translation, int width, int height,
              BandFaults& faults)
        : faults_(faults),
          scene_(scene),
          geo_(geometry),
          background_(background),
          image_(image),
          d_background_(d_background),
          d_image_(d_image),
          d_translation_(d_translation),
          width_(width),
          height_(height),
          to_canvas_x_(float(scene.canvas_width) / float(width)),
          to_canvas_y_(float(scene.canvas_height) / float(height)) {}

    void run_band(int band, BandOutput& out) const {
        const int r0 = band * band_rows, r1 = std::min(height_, r0 + band_rows);
        const int rows = r1 - r0;
        const size_t pixels = size_t(rows) * size_t(width_);
        const size_t first_pixel = size_t(r0) * size_t(width_);
        if (d_image_ != nullptr && has_non_finite(d_image_ + 4 * first_pixel, 4 * int64_t(pixels))) {
            faults_.non_finite_input.store(true, std::memory_order_relaxed);
            return;
        }
        // Kept per thread between bands and calls: allocating and zeroing them for every
        // band cost as much as compositing a small scene.
        // (Bound to references once: each use of a thread_local in a shared library may
        // otherwise look its address up again.)
        thread_local std::vector<Vector4f> accum_kept;
        thread_local std::vector<uint8_t> touched_kept;
        thread_local std::vector<float> acc_kept;
        std::vector<Vector4f>& accum = accum_kept;
        std::vector<uint8_t>& touched = touched_kept;
        std::vector<float>& acc = acc_kept;
        accum.resize(pixels);
        touched.assign(pixels, 0);
        if (background_ != nullptr) {
            if (!copy_if_finite(background_ + 4 * first_pixel, reinterpret_cast<float*>(accum.data()), 4 * pixels)) {
                faults_.non_finite_input.store(true, std::memory_order_relaxed);
                return;
            }
        } else {
            std::fill(accum.begin(), accum.end(), Vector4f(0.f, 0.f, 0.f, 0.f));
        }
        const bool backward = d_image_ != nullptr;
        // Replay records for the backward pass: a layer's visit, or an opacity layer
        // opened or closed (layer -1).
        struct Visit {
            int layer, y0, y1, x0, x1;  // rows of the band and columns its edges reach
            size_t cells;  // offset into acc_store and before_store; a close: into blend_store
            int opacity_layer = -1;
            bool opens = false;
            size_t walks_begin = 0, walks_end = 0;  // its edges' walks, in `walks`
        };
        std::vector<Visit> visits;
        // The edge pieces of every visit, walked once for the deposits and the adjoints
        // (the second walk was a tenth of a stroked scene's backward work).
        thread_local std::vector<EdgePiece> pieces_kept;
        thread_local std::vector<EdgeWalk> walks_kept;
        std::vector<EdgePiece>& pieces = pieces_kept;
        std::vector<EdgeWalk>& walks = walks_kept;
        pieces.clear();
        walks.clear();
        // Opacity layers: the band's state below each open one, and for every close the
        // state below and the layer's own result, pixel by pixel.
        std::vector<int> open_layers;
        std::vector<std::vector<Vector4f>> saved_below;
        std::vector<Vector4f> blend_store;
        auto open_opacity_layer = [&](int ol) {
            saved_below.push_back(accum);
            std::fill(accum.begin(), accum.end(), Vector4f(0.f, 0.f, 0.f, 0.f));
            open_layers.push_back(ol);
            if (backward) {
                visits.push_back(Visit{-1, r0, r1, 0, 0, 0, ol, true});
            }
        };
        auto close_opacity_layer = [&]() {
            const int ol = open_layers.back();
            const std::vector<Vector4f>& below = saved_below.back();
            if (backward) {
                visits.push_back(Visit{-1, r0, r1, 0, 0, blend_store.size(), ol, false});
                blend_store.insert(blend_store.end(), below.begin(), below.end());
                blend_store.insert(blend_store.end(), accum.begin(), accum.end());
            }
            const float o = scene_.opacity_layers[ol].opacity;
            for (size_t p = 0; p < pixels; p++) {
                const Vector4f inner = accum[p];
                accum[p] = below[p] * (1.f - o * inner.w) + inner * o;
            }
            saved_below.pop_back();
            open_layers.pop_back();
        };
        // Closes the open opacity layers that do not hold `group` and opens those that do.
        auto enter_group = [&](int group) {
            const int target = scene_.group_opacity_layer[group];
            while (!open_layers.empty() && !opacity_layers_detail::layer_holds(scene_, open_layers.back(), target)) {
                close_opacity_layer();
            }
            const int top = open_layers.empty() ? -1 : open_layers.back();
            std::vector<int> chain;
            for (int ol = target; ol != top; ol = scene_.opacity_layer_parent[ol]) {
                chain.push_back(ol);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                open_opacity_layer(*it);
            }
        };
        // Kept per thread like the band state: fresh blocks of this size came from mmap
        // each time and every call faulted their pages in again. Every cell is written
        // before it is read.
        thread_local std::vector<float> acc_store_kept;
        thread_local std::vector<Vector4f> before_store_kept;
        std::vector<float>& acc_store = acc_store_kept;
        std::vector<Vector4f>& before_store = before_store_kept;
        size_t stored = 0;
        if (backward) {
            size_t cells = 0;
            for (const ExactLayer& layer : geo_.layers) {
                if (layer.is_clip_region) {
                    continue;
                }
                const int y0 = std::max(r0, layer.y0), y1 = std::min(r1, layer.y1);
                if (y0 < y1 && layer.x0 < layer.x1) {
                    cells += size_t(y1 - y0) * size_t(layer.x1 - layer.x0);
                }
            }
            if (acc_store.size() < cells) {
                acc_store.resize(cells);
                before_store.resize(cells);
            }
        }

        thread_local std::vector<float> clip_cov;
        for (int l = 0; l < int(geo_.layers.size()); l++) {
            if (geo_.layers[size_t(l)].is_clip_region) {
                continue;
            }
            const int y0 = std::max(r0, geo_.layers[size_t(l)].y0), y1 = std::min(r1, geo_.layers[size_t(l)].y1);
            if (y0 >= y1) {
                continue;
            }
            const ExactLayer layer = columns_in_rows(geo_.layers[size_t(l)], y0, y1);
            if (layer.x0 >= layer.x1) {
                continue;
            }
            if (scene_.num_opacity_layers > 0) {
                enter_group(layer.group_id);
            }
            const int cols = layer.x1 - layer.x0, stride = cols + 1;
            Visit visit{l, y0, y1, layer.x0, layer.x1, stored};
            visit.walks_begin = walks.size();
            accumulate(layer, y0, y1, acc, backward ? &pieces : nullptr, backward ? &walks : nullptr);
            visit.walks_end = walks.size();
            const bool clipped = clip_coverage(layer, y0, y1, clip_cov, nullptr);
            const Vector4f flat = flat_paint(layer);
            for (int y = y0; y < y1; y++) {
                float* row = acc.data() + size_t(y - y0) * stride;
                const float* clip_row = clipped ? clip_cov.data() + size_t(y - y0) * cols : nullptr;
                Vector4f* pixel = accum.data() + size_t(y - r0) * width_ + layer.x0;
                uint8_t* hit = touched.data() + size_t(y - r0) * width_ + layer.x0;
                float running = 0.f;
                for (int j = 0; j < cols; j++) {
                    running += row[j];
                    row[j] = running;
                }
                if (backward) {
                    const size_t cell = stored + size_t(y - y0) * cols;
                    std::copy(row, row + cols, acc_store.data() + cell);
                    std::copy(pixel, pixel + cols, before_store.data() + cell);
                }
                if (flat.w >= 0.f) {
                    composite_row(row, clip_row, cols, layer.even_odd, pixel, hit, [&](int) { return flat; });
                } else {
                    composite_row(row, clip_row, cols, layer.even_odd, pixel, hit,
                                  [&](int j) { return paint_at(layer, layer.x0 + j, y); });
                }
            }
            if (backward) {
                stored += size_t(y1 - y0) * cols;
                visits.push_back(visit);
            }
        }

        while (!open_layers.empty()) {
            close_opacity_layer();
        }

        // Final colours (straight alpha, as the sampled compositing returns them).
        const bool finite = image_ != nullptr ? add_final_colors<true>(accum.data(), touched.data(), pixels,
                                                                       image_ + 4 * first_pixel)
                                              : add_final_colors<false>(accum.data(), touched.data(), pixels, nullptr);
        if (!finite) {
            if (image_ != nullptr) {
                faults_.non_finite_output.store(true, std::memory_order_relaxed);
            } else {
                render_status().non_finite.store(true, std::memory_order_relaxed);
            }
            return;
        }
        if (!backward) {
            return;
        }

        // ---- Backward: the compositing in reverse, layer by layer. ----
        thread_local std::vector<Vector4f> d_accum_kept;  // every pixel written below
        std::vector<Vector4f>& d_accum = d_accum_kept;
        d_accum.resize(pixels);
        for (int y = r0; y < r1; y++) {
            for (int x = 0; x < width_; x++) {
                const size_t p = size_t(y - r0) * width_ + x;
                const Vector4f d = load4(d_image_, y * width_ + x);
                const Vector4f s = accum[p];
                if (!touched[p]) {
                    if (d_background_ != nullptr && background_ != nullptr) {
                        add4(d_background_, y * width_ + x, d);
                    }
                    d_accum[p] = Vector4f(0.f, 0.f, 0.f, 0.f);
                    continue;
                }
                if (s.w > 1e-6f) {
                    const float inv = 1.f / s.w;
                    const Vector3f final_rgb(s.x * inv, s.y * inv, s.z * inv);
                    d_accum[p] = Vector4f(d.x * inv, d.y * inv, d.z * inv,
                                          d.w - (d.x * final_rgb.x + d.y * final_rgb.y + d.z * final_rgb.z) * inv);
                } else {
                    d_accum[p] = d;
                }
            }
        }
        out.paints.resize(geo_.layers.size());
        out.d_opacity.assign(size_t(scene_.num_opacity_layers), 0.0);
        std::vector<std::vector<Vector4f>> d_below_stack;
        std::vector<float> d_acc;
        std::vector<ClipLevelCells> levels;
        for (int v = int(visits.size()) - 1; v >= 0; v--) {
            const Visit& visit = visits[size_t(v)];
            if (visit.opacity_layer >= 0) {
                if (visit.opens) {
                    // The layer started from transparency: its derivative ends here.
                    d_accum.swap(d_below_stack.back());
                    d_below_stack.pop_back();
                    continue;
                }
                const float o = scene_.opacity_layers[visit.opacity_layer].opacity;
                const Vector4f* below = blend_store.data() + visit.cells;
                const Vector4f* inner = below + pixels;
                std::vector<Vector4f> d_below(pixels);
                double d_o = 0.0;
                for (size_t p = 0; p < pixels; p++) {
                    const Vector4f d = d_accum[p];
                    const Vector4f b = below[p], c = inner[p];
                    const float dot_b = d.x * b.x + d.y * b.y + d.z * b.z;
                    d_o += double(d.x * (c.x - b.x * c.w) + d.y * (c.y - b.y * c.w) + d.z * (c.z - b.z * c.w) +
                                  d.w * (c.w - b.w * c.w));
                    d_below[p] = d * (1.f - o * c.w);
                    d_accum[p] = Vector4f(d.x * o, d.y * o, d.z * o, o * (d.w * (1.f - b.w) - dot_b));
                }
                out.d_opacity[size_t(visit.opacity_layer)] += d_o;
                d_below_stack.push_back(std::move(d_below));
                continue;
            }
            ExactLayer layer = geo_.layers[size_t(visit.layer)];
            layer.x0 = visit.x0;
            layer.x1 = visit.x1;
            const int cols = layer.x1 - layer.x0;
            d_acc.assign(size_t(visit.y1 - visit.y0) * cols, 0.f);
            const bool clipped = clip_coverage(layer, visit.y0, visit.y1, clip_cov, &levels);
            std::unique_ptr<PaintShadow>& shadow = out.paints[size_t(visit.layer)];
            if (!shadow) {
                shadow.reset(new PaintShadow(layer.paint_type, layer.paint));
            }
            const Vector4f flat = flat_paint(layer);
            // A constant paint's derivative is summed here and added once.
            Vector4f d_flat(0.f, 0.f, 0.f, 0.f);
            const bool plain = flat.w >= 0.f && !clipped;
            for (int y = visit.y0; y < visit.y1 && plain; y++) {
                const size_t row_cell = visit.cells + size_t(y - visit.y0) * cols;
                replay_flat_row(acc_store.data() + row_cell, before_store.data() + row_cell, cols, layer.even_odd, flat,
                                d_accum.data() + size_t(y - r0) * width_ + layer.x0,
                                d_acc.data() + size_t(y - visit.y0) * cols, d_flat);
            }
            for (int y = visit.y0; y < visit.y1 && !plain; y++) {
                const size_t row_cell = visit.cells + size_t(y - visit.y0) * cols;
                Vector4f* d_pixel = d_accum.data() + size_t(y - r0) * width_ + layer.x0;
                float* d_acc_row = d_acc.data() + size_t(y - visit.y0) * cols;
                for (int j = 0; j < cols; j++) {
                    const float running = acc_store[row_cell + j];
                    const size_t cell = size_t(y - visit.y0) * cols + j;
                    const float k = clipped ? clip_cov[cell] : 1.f;
                    const float c_own = coverage_of(running, layer.even_odd);
                    const float c = c_own * k;
                    if (!(c > 0.f)) {
                        continue;
                    }
                    const int x = layer.x0 + j;
                    const Vector4f paint = flat.w >= 0.f ? flat : paint_at(layer, x, y);
                    const float a = c * paint.w;
                    const Vector4f prev = before_store[row_cell + j];
                    Vector4f& d = d_pixel[j];
                    const float d_a = (paint.x - prev.x) * d.x + (paint.y - prev.y) * d.y +
                                      (paint.z - prev.z) * d.z + d.w * (1.f - prev.w);
                    const Vector4f d_paint(d.x * a, d.y * a, d.z * a, d_a * c);
                    d = d * (1.f - a);
                    if (flat.w >= 0.f) {
                        d_flat += d_paint;
                    } else {
                        float* d_tr =
                            d_translation_ != nullptr ? d_translation_ + 2 * (size_t(y) * width_ + x) : nullptr;
                        d_sample_color(layer.paint_type, layer.paint, pixel_centre(x, y), d_paint, shadow->record(),
                                       d_tr);
                    }
                    d_acc_row[j] = coverage_slope(running, layer.even_odd) * d_a * paint.w * k;
                    // Each clip region's coverage enters as a factor: its derivative is the
                    // layer alpha's without that factor.
                    for (size_t i = 0; i < levels.size(); i++) {
                        float others = c_own;
                        for (size_t m = 0; m < levels.size(); m++) {
                            if (m != i) {
                                others *= coverage_of(levels[m].acc[cell], levels[m].even_odd);
                            }
                        }
                        levels[i].d_acc[cell] =
                            coverage_slope(levels[i].acc[cell], levels[i].even_odd) * d_a * paint.w * others;
                    }
                }
            }
            if (flat.w >= 0.f) {
                d_sample_color(layer.paint_type, layer.paint, Vector2f(0.f, 0.f), d_flat, shadow->record(), nullptr);
            }
            walked_edge_adjoints(layer, visit.y0, walks.data() + visit.walks_begin, walks.data() + visit.walks_end,
                                 pieces, d_acc, out.edge_derivatives);
            for (const ClipLevelCells& level : levels) {
                ExactLayer region = geo_.layers[size_t(level.layer)];
                region.x0 = layer.x0;
                region.x1 = layer.x1;
                edge_adjoints(region, visit.y0, visit.y1, level.d_acc, out.edge_derivatives);
            }
        }
        if (d_background_ != nullptr && background_ != nullptr) {
            for (int y = r0; y < r1; y++) {
                for (int x = 0; x < width_; x++) {
                    const size_t p = size_t(y - r0) * width_ + x;
                    if (touched[p]) {
                        add4(d_background_, y * width_ + x, d_accum[p]);
                    }
                }
            }
        }
        if ((d_background_ != nullptr && has_non_finite(d_background_ + 4 * first_pixel, 4 * int64_t(pixels))) ||
            (d_translation_ != nullptr && has_non_finite(d_translation_ + 2 * first_pixel, 2 * int64_t(pixels)))) {
            faults_.non_finite_output.store(true, std::memory_order_relaxed);
        }
    }

private:
    // One clip region over a clipped layer's cells, for the backward pass.
    struct ClipLevelCells {
        int layer;  // the region's layer
        bool even_odd;
        std::vector<float> acc;    // prefix-summed signed areas, per cell of the clipped layer
        std::vector<float> d_acc;  // their adjoints
    };

    // The coverage of the clip regions of `layer`'s group over its cells in rows [y0, y1)
    // (the product of every region's coverage under its rule) into `cov`, and with
    // `levels` each region's accumulation; false (nothing written) for an unclipped group.
    bool clip_coverage(const ExactLayer& layer, int y0, int y1, std::vector<float>& cov,
                       std::vector<ClipLevelCells>* levels) const {
        if (levels != nullptr) {
            levels->clear();
        }
        int c = scene_.shape_groups[layer.group_id].clip_group_id;
        if (c < 0) {
            return false;
        }
        const int cols = layer.x1 - layer.x0, stride = cols + 1;
        cov.assign(size_t(y1 - y0) * size_t(cols), 1.f);
        thread_local std::vector<float> region_acc;
        for (; c >= 0; c = scene_.shape_groups[c].clip_group_id) {
            const int region_layer = geo_.clip_region_layer[size_t(c)];
            PELMORA_ASSERT(region_layer >= 0);
            // The region's edges deposited over the clipped layer's columns: what lies left
            // of them reaches the first column, what lies right does not matter.
            ExactLayer region = geo_.layers[size_t(region_layer)];
            region.x0 = layer.x0;
            region.x1 = layer.x1;
            accumulate(region, y0, y1, region_acc);
            ClipLevelCells* level = nullptr;
            if (levels != nullptr) {
                levels->push_back(ClipLevelCells{region_layer, region.even_odd, {}, {}});
                level = &levels->back();
                level->acc.resize(cov.size());
                level->d_acc.assign(cov.size(), 0.f);
            }
            for (int y = y0; y < y1; y++) {
                const float* row = region_acc.data() + size_t(y - y0) * stride;
                float running = 0.f;
                for (int j = 0; j < cols; j++) {
                    running += row[j];
                    const size_t cell = size_t(y - y0) * cols + j;
                    cov[cell] *= coverage_of(running, region.even_odd);
                    if (level != nullptr) {
                        level->acc[cell] = running;
                    }
                }
            }
        }
        return true;
    }

    // Composites one row of a layer: coverage from the accumulated areas (times the clip
    // coverage `clip` where given), paint(j) at column j of the row.
    template <typename Paint>
    static void composite_row(const float* acc, const float* clip, int cols, bool even_odd, Vector4f* pixel,
                              uint8_t* hit, Paint&& paint_of) {
        for (int j = 0; j < cols; j++) {
            const float c = clip != nullptr ? coverage_of(acc[j], even_odd) * clip[j] : coverage_of(acc[j], even_odd);
            if (!(c > 0.f)) {
                continue;
            }
            const Vector4f paint = paint_of(j);
            const float a = c * paint.w, keep = 1.f - a;
            Vector4f& s = pixel[j];
            s = Vector4f(s.x * keep + a * paint.x, s.y * keep + a * paint.y, s.z * keep + a * paint.z,
                         s.w * keep + a);
            hit[j] = 1;
        }
    }

    // One row of a constant-paint, unclipped layer in reverse (the usual case, and most of
    // the backward's per-cell work): the general loop below with paint = flat and clip
    // factor 1, so the same bits.
    static void replay_flat_row(const float* running_row, const Vector4f* before_row, int cols, bool even_odd,
                                const Vector4f& flat, Vector4f* d_pixel, float* d_acc_row, Vector4f& d_flat) {
        for (int j = 0; j < cols; j++) {
            const float running = running_row[j];
            const float c = coverage_of(running, even_odd);
            if (!(c > 0.f)) {
                continue;
            }
            const float a = c * flat.w;
            const Vector4f prev = before_row[j];
            Vector4f& d = d_pixel[j];
            const float d_a = (flat.x - prev.x) * d.x + (flat.y - prev.y) * d.y + (flat.z - prev.z) * d.z +
                              d.w * (1.f - prev.w);
            d_flat += Vector4f(d.x * a, d.y * a, d.z * a, d_a * c);
            d = d * (1.f - a);
            d_acc_row[j] = coverage_slope(running, even_odd) * d_a * flat.w;
        }
    }

    // Copies n floats; false if one is not finite (one pass over the caller's rows for the
    // check and the copy; branch-free, so that it vectorises).
    static bool copy_if_finite(const float* src, float* dst, size_t n) {
        uint32_t bad = 0;
        for (size_t i = 0; i < n; i++) {
            const float v = src[i];
            bad |= non_finite_bit(v);
            dst[i] = v;
        }
        return bad == 0;
    }

    // Adds each pixel's final colour to `dst` (when Write): un-premultiplied where a layer
    // touched it, as composited elsewhere (x * 1 is x). Branch-free over floats, so that the
    // loop, a tenth of a small scene's call, vectorises; false if a colour, or with Write
    // its sum with what the caller's image held, is not finite.
    template <bool Write>
    static bool add_final_colors(const Vector4f* accum, const uint8_t* touched, size_t pixels, float* dst) {
        const float* a = reinterpret_cast<const float*>(accum);
        uint32_t bad = 0;
        for (size_t p = 0; p < pixels; p++) {
            const float w = a[4 * p + 3];
            const float inv = touched[p] != 0 && w > 1e-6f ? 1.f / w : 1.f;
            const float out[4] = {a[4 * p] * inv, a[4 * p + 1] * inv, a[4 * p + 2] * inv, w};
            for (int k = 0; k < 4; k++) {
                if (Write) {
                    const float sum = dst[4 * p + size_t(k)] + out[k];
                    dst[4 * p + size_t(k)] = sum;
                    bad |= non_finite_bit(sum);
                } else {
                    bad |= non_finite_bit(out[k]);
                }
            }
        }
        return bad == 0;
    }

    static Vector4f load4(const float* image, int pixel) {
        const float* s = image + 4 * size_t(pixel);
        return Vector4f(s[0], s[1], s[2], s[3]);
    }
    static void add4(float* image, int pixel, const Vector4f& v) {
        float* s = image + 4 * size_t(pixel);
        s[0] += v.x;
        s[1] += v.y;
        s[2] += v.z;
        s[3] += v.w;
    }
    Vector2f pixel_centre(int x, int y) const {
        return Vector2f((float(x) + 0.5f) * to_canvas_x_, (float(y) + 0.5f) * to_canvas_y_);
    }
    // A constant paint's colour, or alpha -1 for a paint that varies over the canvas.
    static Vector4f flat_paint(const ExactLayer& layer) {
        if (layer.paint_type == ColorType::Constant) {
            return static_cast<const Constant*>(layer.paint)->color;
        }
        return Vector4f(0.f, 0.f, 0.f, -1.f);
    }
    Vector4f paint_at(const ExactLayer& layer, int x, int y) const {
        return sample_color(layer.paint_type, layer.paint, pixel_centre(x, y));
    }

    // The layer with its columns narrowed to those its edges reach in rows [y0, y1):
    // outside them every row of a closed outline has winding 0.
    ExactLayer columns_in_rows(const ExactLayer& layer, int y0, int y1) const {
        float lo = INFINITY, hi = -INFINITY;
        for (int e = layer.edge_begin; e < layer.edge_end; e++) {
            const ExactEdge& edge = geo_.edges[size_t(e)];
            if (edge.y_hi < float(y0) || edge.y_lo >= float(y1)) {
                continue;
            }
            const Vector2f a = geo_.verts[size_t(edge.a)], b = geo_.verts[size_t(edge.b)];
            float t0 = 0.f, t1 = 1.f;
            if (b.y != a.y) {
                const float ta = (float(y0) - a.y) / (b.y - a.y), tb = (float(y1) - a.y) / (b.y - a.y);
                t0 = std::max(0.f, std::min(ta, tb));
                t1 = std::min(1.f, std::max(ta, tb));
            }
            const float xa = a.x + t0 * (b.x - a.x), xb = a.x + t1 * (b.x - a.x);
            lo = std::min(lo, std::min(xa, xb));
            hi = std::max(hi, std::max(xa, xb));
        }
        ExactLayer narrowed = layer;
        if (!(lo <= hi)) {
            narrowed.x1 = narrowed.x0;
            return narrowed;
        }
        // One pixel of slack on each side absorbs the rounding of the clipped ends.
        narrowed.x0 = std::max(layer.x0, int(std::floor(lo)) - 1);
        narrowed.x1 = std::min(layer.x1, int(std::floor(hi)) + 2);
        return narrowed;
    }

    // Signed-area deposits of the layer's edges in rows [y0, y1), prefix sums left undone;
    // with `pieces`, each edge's pieces inside the layer's columns are kept as a walk.
    void accumulate(const ExactLayer& layer, int y0, int y1, std::vector<float>& acc,
                    std::vector<EdgePiece>* pieces = nullptr, std::vector<EdgeWalk>* walks = nullptr) const {
        const int cols = layer.x1 - layer.x0, stride = cols + 1;
        acc.assign(size_t(y1 - y0) * stride, 0.f);
        for (int e = layer.edge_begin; e < layer.edge_end; e++) {
            const ExactEdge& edge = geo_.edges[size_t(e)];
            if (edge.y_hi < float(y0) || edge.y_lo >= float(y1)) {
                continue;
            }
            const Vector2f a = geo_.verts[size_t(edge.a)], b = geo_.verts[size_t(edge.b)];
            if (pieces == nullptr) {
                deposit_edge(a, b, y0, y1, layer.x0, layer.x1, acc.data());
                continue;
            }
            const size_t first = pieces->size();
            deposit_edge(a, b, y0, y1, layer.x0, layer.x1, acc.data(), [&](float t0, float t1, int col, int row) {
                if (col >= layer.x0 && col < layer.x1) {  // the cells of the image
                    pieces->push_back(EdgePiece{t0, t1, col, row});
                }
            });
            if (pieces->size() > first) {
                walks->push_back(EdgeWalk{e, first, pieces->size()});
            }
        }
    }

    // edge_adjoints over the walks kept by accumulate: the same pieces in the same order.
    void walked_edge_adjoints(const ExactLayer& layer, int y0, const EdgeWalk* first, const EdgeWalk* last,
                              const std::vector<EdgePiece>& pieces, const std::vector<float>& d_acc,
                              std::vector<EdgeDerivative>& out) const {
        const int cols = layer.x1 - layer.x0;
        for (const EdgeWalk* walk = first; walk != last; ++walk) {
            const ExactEdge& edge = geo_.edges[size_t(walk->edge)];
            const Vector2f a = geo_.verts[size_t(edge.a)], b = geo_.verts[size_t(edge.b)];
            const Vector2f motion = EdgeAdjoint::motion(a, b);
            EdgeAdjoint adj;
            for (size_t k = walk->first; k < walk->last; k++) {
                const EdgePiece& piece = pieces[k];
                add_piece_adjoint(layer, y0, cols, d_acc, motion, piece.t0, piece.t1, piece.col, piece.row, adj);
            }
            if (adj.whole != 0.f || adj.weighted != 0.f) {
                out.push_back(EdgeDerivative{walk->edge, adj.d_start(a, b), adj.d_end(a, b)});
            }
        }
    }

    // One piece's share of its edge's adjoint, and of the translation derivative.
    void add_piece_adjoint(const ExactLayer& layer, int y0, int cols, const std::vector<float>& d_acc,
                           const Vector2f& motion, float t0, float t1, int col, int row, EdgeAdjoint& adj) const {
        const float g = d_acc[size_t(row - y0) * cols + (col - layer.x0)];
        if (g == 0.f) {
            return;
        }
        adj.add(g, t0, t1);
        if (d_translation_ != nullptr) {
            float* d_tr = d_translation_ + 2 * (size_t(row) * width_ + col);
            const float s = g * (t1 - t0);
            d_tr[0] += motion.x * s * (float(width_) / float(scene_.canvas_width));
            d_tr[1] += motion.y * s * (float(height_) / float(scene_.canvas_height));
        }
    }

    void edge_adjoints(const ExactLayer& layer, int y0, int y1, const std::vector<float>& d_acc,
                       std::vector<EdgeDerivative>& out) const {
        const int cols = layer.x1 - layer.x0;
        for (int e = layer.edge_begin; e < layer.edge_end; e++) {
            const ExactEdge& edge = geo_.edges[size_t(e)];
            if (edge.y_hi < float(y0) || edge.y_lo >= float(y1)) {
                continue;
            }
            const Vector2f a = geo_.verts[size_t(edge.a)], b = geo_.verts[size_t(edge.b)];
            const Vector2f motion = EdgeAdjoint::motion(a, b);
            EdgeAdjoint adj;
            walk_edge(a, b, y0, y1, layer.x0, layer.x1, [&](float t0, float t1, int col, int row) {
                if (col >= layer.x0 && col < layer.x1) {  // the cells of the image
                    add_piece_adjoint(layer, y0, cols, d_acc, motion, t0, t1, col, row, adj);
                }
            });
            if (adj.whole != 0.f || adj.weighted != 0.f) {
                out.push_back(EdgeDerivative{e, adj.d_start(a, b), adj.d_end(a, b)});
            }
        }
    }

    BandFaults& faults_;
    const SceneData& scene_;
    const ExactGeometry& geo_;
    const float* background_;
    float* image_;
    float* d_background_;
    const float* d_image_;
    float* d_translation_;
    int width_, height_;
    float to_canvas_x_, to_canvas_y_;
};

}  // namespace

ExactPassFaults render_exact(const SceneData& scene, const float* background_image, float* render_image,
                             float* d_background_image, const float* d_render_image, float* d_translation, int width,
                             int height) {
    if (width <= 0 || height <= 0 || (render_image == nullptr && d_render_image == nullptr)) {
        return {};
    }
    const ExactGeometry geometry = build_exact_geometry(scene, width, height);
    BandFaults faults;
    const ExactPass pass(scene, geometry, background_image, render_image, d_background_image, d_render_image,
                         d_translation, width, height, faults);
    const int num_bands = (height + band_rows - 1) / band_rows;
    std::vector<BandOutput> outputs(size_t(d_render_image != nullptr ? num_bands : 0));
    const std::vector<double> work = band_work(geometry, width, height, num_bands);
    for_each_in_work_blocks(work, min_band_block_work, serial_band_work, [&](int band) {
        BandOutput scratch;
        pass.run_band(band, d_render_image != nullptr ? outputs[size_t(band)] : scratch);
    });
    const ExactPassFaults found{faults.non_finite_input.load(), faults.non_finite_output.load()};
    if (d_render_image == nullptr || found.non_finite_input) {
        return found;
    }
    // Band order: the same sums for any number of threads.
    std::vector<Vector2f> d_verts(geometry.verts.size(), Vector2f(0.f, 0.f));
    for (const BandOutput& out : outputs) {
        for (const EdgeDerivative& d : out.edge_derivatives) {
            const ExactEdge& edge = geometry.edges[size_t(d.edge)];
            d_verts[size_t(edge.a)] += d.d_a;
            d_verts[size_t(edge.b)] += d.d_b;
        }
    }
    for (const BandOutput& out : outputs) {
        for (size_t l = 0; l < out.d_opacity.size(); l++) {
            scene.d_opacity_layers[l].opacity += float(out.d_opacity[l]);
        }
        for (size_t l = 0; l < out.paints.size(); l++) {
            if (out.paints[l]) {
                out.paints[l]->add_into(geometry.layers[l].d_paint);
            }
        }
    }
    exact_geometry_adjoint(scene, width, height, geometry, d_verts);
    return found;
}
