#pragma once
// The part of the filter-radius derivative that comes from samples crossing the edge
// of a pixel's filter support.
//
// A pixel's value is the ratio I_q = sum_s c_s w_qs / W_q over the jittered samples s
// its support reaches. As the radius grows the support's edge sweeps outward at unit
// speed. Each stratum holds one sample, uniform over its cell at density n =
// num_samples_x * num_samples_y per unit area, so the derivative of the expected image
// (all other samples held where they are) gains, for every point x of the edge inside
// the image,
//   n * (value of I_q with the sample of x's cell at x  -  value without that sample)
//   = n * w_e (f(x) - I_q,-c) / (W_q,-c + w_e)
// per unit length, where f(x) is the colour a sample at x gets, w_e the weight on the
// edge and I_q,-c, W_q,-c the pixel's value and weight sum without the cell's own
// sample (it may lie inside the support already when the edge cuts through its cell).
// Only the parts of the edge inside the image count: no sample lies outside it.
//
// Where the edge runs along cell boundaries (a box radius of 0.5, and any radius that
// is a multiple of half a stratum) the expected image has a kink: growing, samples of
// the cells outside enter (I changes by (f - I) / (N + 1) for N samples inside);
// shrinking, samples of the cells inside leave (by (f - I_-c) / N). The value is then
// the mean of the two one-sided derivatives, the cell on either side weighted 1/2,
// which is what a central difference of the expected image measures.
//
// Tent, RadialParabolic and Hann weights vanish on the edge, so this is the whole of
// the box filter's derivative (its weights only rescale inside the support, which the
// normalisation cancels) and nothing for the others.
//
// The terms are large and nearly cancel (for a smooth image they differ by the change
// of the mean over the support), so they are combined per pixel before anything is
// added to the one radius accumulator: summed there separately in single precision
// they left rounding errors larger than the result. The render kernel accumulates
// J_q = sum_s dot(dL/dI_q, c_s) w_qs / W_q = dot(dL/dI_q, I_q) per pixel and stores
// every sample's colour; support_edge_kernel shades n points spread along each pixel's
// edge (stratified by arc length) and adds the pixel's total once.
//
// With prefiltering the samples sit at fixed stratum centres: the image is then a
// step function of the radius for the box filter and no edge term is added (the
// returned value is the derivative of the image as rendered, 0 for the box filter).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/atomic.h"
#include "core/pcg.h"
#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "engine/kernels.h"
#include "engine/pixel_color.h"
#include "engine/pixel_layers.h"
#include "engine/point_color.h"
#include "engine/render_status.h"
#include "scene/scene.h"
#include "shading/filter.h"
#include "shading/sample_color.h"

// The weight on the support's edge, taken from inside (constant along the edge).
inline float filter_support_edge_weight(const Filter& filter) {
    return filter.type == FilterType::Box ? compute_filter_weight(filter, 0.f, 0.f) : 0.f;
}

// The parts of pixel (qx, qy)'s support edge that samples can cross: the four sides of
// the square of half-width r about the pixel centre, each dropped when it lies outside
// the image and clipped to the image along its length.
struct SupportEdge {
    enum Side : int { Left, Right, Top, Bottom };
    // Side i runs from begin[i] along +y (Left, Right) or +x (Top, Bottom).
    Vector2f begin[4];
    float length[4];
    Side side[4];
    int count = 0;
    float total_length = 0.f;

    SupportEdge(float r, int qx, int qy, int width, int height) {
        const float cx = float(qx) + 0.5f, cy = float(qy) + 0.5f;
        const float x0 = std::max(cx - r, 0.f), x1 = std::min(cx + r, float(width));
        const float y0 = std::max(cy - r, 0.f), y1 = std::min(cy + r, float(height));
        // A side exactly on the image's border is kept: shrinking, samples leave across it.
        if (cx - r >= 0.f) add(Left, Vector2f(cx - r, y0), y1 - y0);
        if (cx + r <= float(width)) add(Right, Vector2f(cx + r, y0), y1 - y0);
        if (cy - r >= 0.f) add(Top, Vector2f(x0, cy - r), x1 - x0);
        if (cy + r <= float(height)) add(Bottom, Vector2f(x0, cy + r), x1 - x0);
    }

    // The point at arc length s in [0, total_length), and the side it lies on (only
    // for an edge with a positive total length).
    Vector2f point_at(float s, int& on_side) const {
        int i = 0;
        while (i + 1 < count && s >= length[i]) {
            s -= length[i];
            i++;
        }
        s = std::min(s, length[i]);
        on_side = side[i];
        return side[i] == Left || side[i] == Right ? Vector2f(begin[i].x, begin[i].y + s)
                                                   : Vector2f(begin[i].x + s, begin[i].y);
    }

private:
    void add(Side s, const Vector2f& b, float len) {
        if (len > 0.f) {
            begin[count] = b;
            length[count] = len;
            side[count] = s;
            count++;
            total_length += len;
        }
    }
};

// Whether render() adds the support-edge term: jittered samples and a filter with a
// non-zero weight on its edge (the box).
inline bool has_support_edge_term(const Filter& filter, bool use_prefiltering) {
    return !use_prefiltering && filter_support_edge_weight(filter) > 0.f;
}

// One index per pixel: the pixel's share of the term, dotted with its colour
// derivative, added to the radius derivative. The n points of pixel q are drawn from
// the third number of the generator of the pixel's first sample (its first two are
// that sample's jitter and the boundary pass's draws).
struct support_edge_kernel {
    SceneData scene;
    const float* background_image;
    const float* weight_image;
    const float* d_render_image;
    const float* dot_mean_image;  // J_q from the render kernel
    const float* sample_colors;   // RGBA of every image-pass sample, from the render kernel
    int width;
    int height;
    int num_samples_x;
    int num_samples_y;
    uint64_t seed;
    // Or null: the screen tiles, which the points of the edge then walk (point_color.h).
    const SceneTiles* tiles;
    // Or null: the render kernel's flags of pixels whose samples all got one colour, kept
    // in pixel_colors and not in sample_colors.
    const uint8_t* uniform_pixels = nullptr;
    const float* pixel_colors = nullptr;
    // Or null: the weight pass's flags of pixels whose samples all reach that pixel alone
    // (kernels_detail::reaches_own_pixel_only, under a box of radius 1/2).
    const uint8_t* own_only_pixels = nullptr;
    // Whether the points of a narrowed support that is not settled are shaded together
    // (the same colours as one at a time; false only to compare the two).
    bool shade_points_together = true;

    // Pixels [begin, end) in order, each as operator(): under a radius up to 1/2 a pixel's
    // support lies within its row of its tile, whose layers are narrowed once for the
    // row's pixels (as the pixel passes narrow them) and then to each support.
    void pixels(int64_t begin, int64_t end) const {
        if (tiles == nullptr || !(scene.filter->radius <= 0.5f)) {
            for (int64_t q = begin; q < end; q++) {
                (*this)(int(q));
            }
            return;
        }
        render_kernel rows{};
        rows.scene = scene;
        rows.width = width;
        rows.height = height;
        rows.num_samples_x = num_samples_x;
        rows.num_samples_y = num_samples_y;
        rows.seed = seed;
        rows.tiles = tiles;
        render_kernel::TileRowLayers strip;
        for (int64_t q = begin; q < end; q++) {
            (*this)(int(q), &rows, &strip);
        }
    }

    // `rows` and `strip` (or null): the row narrowing of pixels().
    void operator()(int q, const render_kernel* rows = nullptr, render_kernel::TileRowLayers* strip = nullptr) const {
        const float ws = weight_image[q];
        const float* d_pixel = d_render_image + 4 * q;
        if (!(ws > 0.f) || (d_pixel[0] == 0.f && d_pixel[1] == 0.f && d_pixel[2] == 0.f && d_pixel[3] == 0.f)) {
            return;
        }
        const Filter& filter = *scene.filter;
        const int qx = q % width, qy = q / width;
        const SupportEdge edge(filter.radius, qx, qy, width, height);
        if (!(edge.total_length > 0.f)) {
            return;
        }
        const int per_pixel = num_samples_x * num_samples_y;
        pcg32_state rng = init_pcg32(q * per_pixel, seed);
        next_pcg32(&rng);
        next_pcg32(&rng);
        const float u = next_pcg32_float(&rng);
        const float w_e = filter_support_edge_weight(filter);
        // The support's layers narrowed once: where every layer is settled over it and the
        // paints are constant, all points of its edge get one colour over a given
        // background and share their shading; elsewhere a point runs only the tests the
        // narrowing left.
        // Under a radius of 1/2 the support is the pixel's own box, narrowed from the same row
        // of the tile as the interior backward narrowed the pixel: a pixel that found uniform
        // is settled here too, with the same layers, and flat_pixel holds without narrowing.
        if (rows != nullptr && filter.radius == 0.5f && uniform_pixels != nullptr && uniform_pixels[q] != 0 &&
            neighbours_share_background(qx, qy)) {
            return;
        }
        SupportLayers layers;
        narrow_support(edge, filter.radius, qx, qy, layers, rows, strip);
        const bool settled = layers.count >= 0 && !layers.any_test && layers.constant_paints;
        if (settled && flat_pixel(edge, qx, qy, layers)) {
            return;
        }
        // Elsewhere the points of a narrowed support are shaded together over the pixel's own
        // background (the colours sample_color_in_pixel gives them, PixelPaints): each layer's
        // tests run over all points at once. A cell over another background shades its point
        // by itself.
        PixelPaints batch;
        UninitializedArray<Vector4f, PixelPaints::max_batch> batch_colors;
        const bool batched = shade_points_together && !settled && layers.count >= 0 &&
                             per_pixel <= PixelPaints::max_batch &&
                             batch.collect(scene, layers.begin(), layers.end());
        if (batched) {
            UninitializedArray<Vector2f, PixelPaints::max_batch> npts;
            for (int k = 0; k < per_pixel; k++) {
                int side = 0;
                const Vector2f pt = edge.point_at((float(k) + u) / float(per_pixel) * edge.total_length, side);
                npts[k] = Vector2f(pt.x / float(width), pt.y / float(height));
            }
            const Vector4f* bg =
                background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * q) : nullptr;
            batch.colors_at(scene, bg, npts.data(), per_pixel, batch_colors.data());
        }
        int shaded_pixel = -1;
        int last_background = -1;
        LastLayers last;
        double dot_f = 0.0;
        double sum = 0.0;
        for (int k = 0; k < per_pixel; k++) {
            int side = 0;
            const float s = (float(k) + u) / float(per_pixel) * edge.total_length;
            const Vector2f pt = edge.point_at(s, side);
            // The cell across the edge (outside), and the one inside when the edge runs
            // along the boundary between them.
            int cells[2][2];
            const int num_cells = edge_cells(pt, side, cells);
            double term = 0.0;
            if (!settled) {
                shaded_pixel = -1;
            }
            for (int c = 0; c < num_cells; c++) {
                const int px = cells[c][0] / num_samples_x, py = cells[c][1] / num_samples_y;
                if (cells[c][0] < 0 || cells[c][1] < 0 || px >= width || py >= height) {
                    continue;  // no samples beyond the image: nothing enters there
                }
                // f at pt as that cell's sample would see it (over its pixel's background).
                const int pixel = py * width + px;
                if (batched && same_background(pixel, q)) {
                    dot_f = dot4(d_pixel, batch_colors[k]);
                    if (!std::isfinite(dot_f)) {
                        render_status().non_finite.store(true, std::memory_order_relaxed);
                        return;
                    }
                } else if (shaded_pixel < 0 || !same_background(pixel, shaded_pixel)) {
                    if (last_background >= 0 && !same_background(pixel, last_background)) {
                        last.count = -1;  // its colours hold another background
                    }
                    last_background = pixel;
                    dot_f = dot_colour(pt, pixel, d_pixel, layers, last);
                    shaded_pixel = pixel;
                    if (!std::isfinite(dot_f)) {
                        render_status().non_finite.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                term += jump(q, qx, qy, ws, w_e, dot_f, cells[c][0], cells[c][1]);
            }
            sum += term / num_cells;
        }
        // n per unit length, each of the n points standing for P_q / n of the edge.
        const double amount = sum * double(edge.total_length);
        if (amount != 0.0) {
            atomic_add(scene.d_filter->radius, float(amount));
        }
    }

private:
    // The layers of the tile holding a pixel's support (clipped to the image) narrowed to
    // the support (engine/pixel_layers.h); count -1 when the support spans tiles or the
    // layers do not fit, and the points then walk their tiles.
    struct SupportLayers : NarrowedLayers<1024> {
        bool constant_paints = false;
    };

    void narrow_support(const SupportEdge& edge, float r, int qx, int qy, SupportLayers& out,
                        const render_kernel* rows, render_kernel::TileRowLayers* strip) const {
        if (tiles == nullptr || !(edge.total_length > 0.f)) {
            return;
        }
        const float cx = float(qx) + 0.5f, cy = float(qy) + 0.5f;
        const float x0 = std::max(cx - r, 0.f), x1 = std::min(cx + r, float(width));
        const float y0 = std::max(cy - r, 0.f), y1 = std::min(cy + r, float(height));
        const int n = tiles->tile_pixels;
        const int tx = std::min(int(x0), width - 1) / n, ty = std::min(int(y0), height - 1) / n;
        if (!(float(tx * n) <= x0 && x1 <= float((tx + 1) * n) && float(ty * n) <= y0 && y1 <= float((ty + 1) * n))) {
            return;
        }
        const int tile = ty * tiles->tiles_x + tx;
        // The tile's layers, or those of the pixel's row of it when the support lies in that
        // row (a radius up to 1/2).
        const PixelLayer* from = nullptr;
        int num_from = -1;
        UninitializedArray<PixelLayer, max_hit_shapes> tile_layers;
        if (rows != nullptr && float(qy) <= y0 && y1 <= float(qy + 1)) {
            rows->narrow_to_tile_row(qy * width + qx, *strip);
            from = strip->row.begin();
            num_from = strip->row.count;
        }
        if (num_from < 0) {
            from = tile_layers.data();
            num_from = tile_pixel_layers(scene, tiles->begin(tile), tiles->end(tile), tile_layers.data(),
                                         max_hit_shapes);
        }
        if (num_from < 0) {
            return;
        }
        const float sx = float(scene.canvas_width) / float(width), sy = float(scene.canvas_height) / float(height);
        const AABB canvas_box(Vector2f(x0 * sx, y0 * sy), Vector2f(x1 * sx, y1 * sy));
        // The settled answers are those of the first point of the edge, as a point's own
        // colour computes its canvas position.
        int side = 0;
        const Vector2f first = edge.point_at(0.f, side);
        const Vector2f first_pt((first.x / float(width)) * float(scene.canvas_width),
                                (first.y / float(height)) * float(scene.canvas_height));
        out.narrow(scene, from, from + num_from, canvas_box, first_pt);
        out.constant_paints = out.count >= 0 && pixel_paints_constant(out.begin(), out.end(), scene);
    }

    // Whether pixel (qx, qy)'s term is zero: under a box of radius 1/2 the samples that
    // reach the pixel are its own (and those of its neighbours' that lie on its border),
    // and when they all have the colour every point of its settled edge gets, over one
    // background, every jump is f - I_q = 0 in exact arithmetic (what the loop would
    // add is the rounding of terms that cancel).
    bool flat_pixel(const SupportEdge& edge, int qx, int qy, const SupportLayers& layers) const {
        const int q = qy * width + qx;
        if (scene.filter->radius != 0.5f || uniform_pixels == nullptr || uniform_pixels[q] == 0) {
            return false;
        }
        if (!neighbours_share_background(qx, qy)) {
            return false;
        }
        int side = 0;
        const Vector2f first = edge.point_at(0.f, side);
        const Vector4f* bg =
            background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * q) : nullptr;
        const Vector4f f = sample_color_in_pixel(scene, layers.begin(), layers.end(),
                                                 bg, Vector2f(first.x / float(width), first.y / float(height)));
        return std::memcmp(&f, pixel_colors + 4 * int64_t(q), sizeof(f)) == 0;
    }

    // Whether the pixels beside pixel (qx, qy) in the image have its background.
    bool neighbours_share_background(int qx, int qy) const {
        const int q = qy * width + qx;
        const int neighbours[4][2] = {{qx - 1, qy}, {qx + 1, qy}, {qx, qy - 1}, {qx, qy + 1}};
        for (const auto& n : neighbours) {
            if (n[0] >= 0 && n[1] >= 0 && n[0] < width && n[1] < height && !same_background(n[1] * width + n[0], q)) {
                return false;
            }
        }
        return true;
    }

    // Whether a sample over pixel a's background gets the colour it gets over pixel b's:
    // their backgrounds hold the same bits (a uniform background, the usual case, shades
    // each point once).
    bool same_background(int a, int b) const {
        return background_image == nullptr || a == b ||
               std::memcmp(background_image + 4 * int64_t(a), background_image + 4 * int64_t(b),
                           4 * sizeof(float)) == 0;
    }

    // dot(d, f(pt)): the colour a sample at pt gets over the background of `pixel`, from
    // the support's narrowed layers when it has them (`last`: the colour of the previous
    // point's layers over this background, for constant paints).
    double dot_colour(const Vector2f& pt, int pixel, const float* d, const SupportLayers& layers,
                      LastLayers& last) const {
        const Vector4f* bg =
            background_image != nullptr ? reinterpret_cast<const Vector4f*>(background_image + 4 * pixel) : nullptr;
        const Vector2f npt(pt.x / float(width), pt.y / float(height));
        const Vector4f color =
            layers.count >= 0
                ? sample_color_in_pixel(scene, layers.begin(), layers.end(), bg, npt,
                                        layers.constant_paints ? &last : nullptr)
                : color_at_point(scene, tiles, width, height, bg, npt, nullptr);
        return dot4(d, color);
    }

    static double dot4(const float* d, const Vector4f& c) {
        return double(d[0]) * c.x + double(d[1]) * c.y + double(d[2]) * c.z + double(d[3]) * c.w;
    }

    // Global stratum column and row of the cells on the edge at pt; returns how many.
    int edge_cells(const Vector2f& pt, int side, int cells[2][2]) const {
        const bool vertical = side == SupportEdge::Left || side == SupportEdge::Right;
        const float across = vertical ? pt.x * float(num_samples_x) : pt.y * float(num_samples_y);
        const float along = vertical ? pt.y * float(num_samples_y) : pt.x * float(num_samples_x);
        const int along_max = vertical ? height * num_samples_y - 1 : width * num_samples_x - 1;
        const int along_cell = std::clamp(int(std::floor(along)), 0, along_max);
        const bool outward_negative = side == SupportEdge::Left || side == SupportEdge::Top;
        const float f = std::floor(across);
        int outer, count = 1, inner = 0;
        if (f == across) {  // on a cell boundary: both neighbours
            outer = outward_negative ? int(f) - 1 : int(f);
            inner = outward_negative ? int(f) : int(f) - 1;
            count = 2;
        } else {
            outer = int(f);
        }
        const int across_cells[2] = {outer, inner};
        for (int c = 0; c < count; c++) {
            cells[c][0] = vertical ? across_cells[c] : along_cell;
            cells[c][1] = vertical ? along_cell : across_cells[c];
        }
        return count;
    }

    // w_e (dot(d, f) - dot(d, I_q,-c)) / (W_q,-c + w_e) for the cell at global stratum
    // (gx, gy), inside the image: its sample is regenerated exactly as the pixel kernels
    // place it.
    double jump(int q, int qx, int qy, float ws, float w_e, double dot_f, int gx, int gy) const {
        const int px = gx / num_samples_x, sx = gx % num_samples_x;
        const int py = gy / num_samples_y, sy = gy % num_samples_y;
        double w_rest = ws, dot_rest = double(ws) * dot_mean_image[q];  // W and W * J without the cell's sample
        const int idx = ((py * width + px) * num_samples_y + sy) * num_samples_x + sx;
        const Filter& filter = *scene.filter;
        float w;
        if (px == qx && py == qy && filter.type == FilterType::Box && filter.radius == 0.5f && width <= 8192 &&
            height <= 8192) {
            // A sample of pixel q itself lies in [qx, qx + 1] x [qy, qy + 1], and its offsets
            // from the centre (exact differences of nearby floats) in [-1/2, 1/2]: inside
            // the support of radius 1/2, with the box weight, wherever its jitter put it.
            w = compute_filter_weight(filter, 0.f, 0.f);
        } else if (own_only_pixels != nullptr && own_only_pixels[py * width + px] != 0) {
            // The cell's pixel is another one, whose samples all lie more than 1/2 from every
            // other pixel's centre along x or y (the flag's test, the offsets computed as
            // here): outside q's support.
            w = 0.f;
        } else {
            const Vector2f spt =
                kernels_detail::stratum_position(idx, px, py, sx, sy, num_samples_x, num_samples_y, seed, false);
            // The same offsets and test as the footprint walk.
            w = compute_filter_weight(filter, float(qx) + 0.5f - spt.x, float(qy) + 0.5f - spt.y);
        }
        if (w != 0.f) {
            const int pixel = py * width + px;
            const float* c = uniform_pixels != nullptr && uniform_pixels[pixel] != 0 ? pixel_colors + 4 * int64_t(pixel)
                                                                                      : sample_colors + 4 * int64_t(idx);
            w_rest -= w;
            dot_rest -= double(w) * dot4(d_render_image + 4 * q, Vector4f(c[0], c[1], c[2], c[3]));
        }
        if (!(w_rest > 0.0)) {
            return 0.0;  // the cell's sample was the pixel's only one: no value without it
        }
        return double(w_e) * (dot_f - dot_rest / w_rest) / (w_rest + double(w_e));
    }
};
