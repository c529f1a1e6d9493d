#pragma once
// The interior backward pass a pixel at a time: the samples of one pixel in their order,
// with the tile's layers narrowed to the pixel once (engine/pixel_layers.h) instead of
// walked by every sample.
//
// Under constant paints a sample's colour depends on its layer list alone, and the
// compositing backward pass is linear in the colour derivative: the samples of a pixel
// that collect the same layers send their paints and background the derivative of one
// backward composite run with the sum of their colour derivatives. That sum is added in
// sample order and the composites run in the order their lists first appear, so the
// same inputs give the same bits; against one backward composite per sample only the
// rounding of the additions differs. Gradient paints depend on the point: those pixels
// composite (and run backwards) per sample, from the narrowed list. Everything each
// sample adds itself — its image share, J_q, the radius derivative, the colour store —
// is the per-sample kernel's own code (render_kernel::splat_sample).
#include <cstdint>

#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "engine/kernels.h"
#include "engine/pixel_color.h"
#include "engine/pixel_layers.h"
#include "shading/sample_color.h"

namespace pixel_backward_detail {

// One distinct layer list among a pixel's constant-paint samples: its colour and the
// sum of its samples' colour derivatives.
struct SharedLayers {
    UninitializedArray<Fragment, max_hit_shapes> fragments;  // sorted by group
    int count;
    Vector2f pt;  // the canvas point of its first sample (constant paints ignore it)
    Vector4f colour;
    Vector4f d_color_sum;
};

inline bool same_layers(const Fragment* a, int na, const Fragment* b, int nb) {
    if (na != nb) {
        return false;
    }
    for (int i = 0; i < na; i++) {
        if (a[i].group_id != b[i].group_id || a[i].is_stroke != b[i].is_stroke) {
            return false;
        }
    }
    return true;
}

// Distinct lists a pixel keeps before it runs their composites early: an edge pixel has
// two or three, a pixel where several outlines meet a few more.
constexpr int kSharedLists = 4;

// The lists of one pixel and their backward composites.
struct PixelSharedLayers {
    SharedLayers lists[kSharedLists];
    int used = 0;

    // The list equal to the collected (sorted) `layers`, a new one when there is none
    // (after running the others' composites when all are taken).
    SharedLayers& find_or_add(const SceneData& scene, const Vector4f* bg, Vector4f* d_bg, float* d_tr,
                              const sample_color_detail::LayerList& layers, const Vector2f& pt) {
        for (int i = 0; i < used; i++) {
            if (same_layers(lists[i].fragments.data(), lists[i].count, layers.fragments.data(), layers.count)) {
                return lists[i];
            }
        }
        if (used == kSharedLists) {
            flush(scene, bg, d_bg, d_tr);
        }
        SharedLayers& s = lists[used++];
        s.count = layers.count;
        for (int i = 0; i < layers.count; i++) {
            s.fragments[i] = layers.fragments[i];
        }
        s.pt = pt;
        s.colour = sample_color_detail::composite_collected(scene, bg, pt, nullptr, nullptr, nullptr, nullptr,
                                                            s.fragments.data(), s.count, false);
        s.d_color_sum = Vector4f(0.f, 0.f, 0.f, 0.f);
        return s;
    }

    // One backward composite per list, in the order the lists appeared.
    void flush(const SceneData& scene, const Vector4f* bg, Vector4f* d_bg, float* d_tr) {
        for (int i = 0; i < used; i++) {
            SharedLayers& s = lists[i];
            // Finite derivatives of many samples can sum past the float range.
            if (!isfinite(s.d_color_sum)) {
                render_status().non_finite.store(true, std::memory_order_relaxed);
                continue;
            }
            sample_color_detail::composite_collected(scene, bg, s.pt, &s.d_color_sum, nullptr, d_bg, d_tr,
                                                     s.fragments.data(), s.count, false);
        }
        used = 0;
    }
};

// Pixels with more narrowed layers than this collect each sample's layers by itself.
constexpr int kMaskedLayers = 64;

// The samples' coverage by a pixel's narrowed layers, tested a layer at a time over all
// samples (narrowed_layer_cover_masks: each test chosen once, not once per sample).
struct SampleCoverMasks {
    uint64_t stroke[kMaskedLayers];
    uint64_t fill[kMaskedLayers];

    void find(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end, const Vector2f* cpts, int n) {
        const uint64_t all = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
        for (int k = 0; begin + k != end; k++) {
            const PixelLayer& pl = begin[k];
            if (pl.layer->test_clip || pl.fill == TileFill::Test || pl.stroke == TileFill::Test) {
                narrowed_layer_cover_masks(scene, pl, cpts, n, stroke[k], fill[k]);
            } else {
                stroke[k] = pl.stroke == TileFill::Covers ? all : 0;
                fill[k] = pl.fill == TileFill::Covers ? all : 0;
            }
        }
    }

    // collect_pixel_layers for sample i at canvas point pt, from the masks.
    void collect(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end, int i, const Vector2f& pt,
                 sample_color_detail::LayerList& layers) const {
        layers.count = 0;
        layers.overflow = false;
        for (int k = 0; begin + k != end; k++) {
            const int group_id = begin[k].layer->group_id;
            const ShapeGroup& group = scene.shape_groups[group_id];
            if (((stroke[k] >> i) & 1) &&
                !layers.append_paint(group.stroke_color_type, group.stroke_color, pt, group_id, true)) {
                return;
            }
            if (((fill[k] >> i) & 1) &&
                !layers.append_paint(group.fill_color_type, group.fill_color, pt, group_id, false)) {
                return;
            }
        }
    }
};

// All samples of pixel p in order, from the layers of its tile narrowed to a box holding
// the pixel (`strip_count` of them; -1: too many, the tile's own list).
inline void backward_pixel(const render_kernel& k, int p, const PixelLayer* strip_layers, int strip_count,
                           PixelSharedLayers& shared) {
    const SceneData& scene = k.scene;
    const int y = p / k.width, x = p - (p / k.width) * k.width;
    const Vector4f* bg =
        k.background_image != nullptr ? reinterpret_cast<const Vector4f*>(k.background_image + 4 * p) : nullptr;
    Vector4f* d_bg =
        k.d_background_image != nullptr ? reinterpret_cast<Vector4f*>(k.d_background_image + 4 * p) : nullptr;
    float* d_tr = k.d_translation != nullptr ? k.d_translation + 2 * p : nullptr;
    const int tile = k.tiles->tile_of_pixel(x, y);
    NarrowedLayers<1024> narrowed;
    if (strip_count >= 0) {
        narrowed.narrow(scene, strip_layers, strip_layers + strip_count, k.canvas_box(x, y, x + 1),
                        k.first_canvas_point(x, y));
    }
    const int count = narrowed.count;
    const bool any_test = narrowed.any_test;
    const PixelLayer* layers_end = narrowed.end();
    const bool constant_paints = count >= 0 && pixel_paints_constant(narrowed.begin(), layers_end, scene);
    sample_color_detail::LayerList layers;
    shared.used = 0;
    // Nothing tested per sample under constant paints: one colour for every sample.
    const bool uniform = count >= 0 && constant_paints && !any_test && k.uniform_pixels != nullptr;
    bool any_colour = false;
    Vector4f uniform_colour(0.f, 0.f, 0.f, 0.f);
    // A pixel whose samples all reach it alone (the weight pass's flag, under a box of
    // radius 1/2) sends each of them the same colour derivative, its box share of the
    // pixel's, and each of them adds the same terms wherever it lies: found once.
    const bool home_only = k.own_only_pixels != nullptr && k.own_only_pixels[p] != 0;
    Vector4f home_d_color(0.f, 0.f, 0.f, 0.f);
    bool home_d_color_finite = false;
    // Settled as well: every sample after the first has its layers, colour and terms, and
    // needs no position.
    const bool home_settled = home_only && constant_paints && !any_test;
    render_kernel::HomeSplat home(k, p);
    // Samples that test layers find their coverage together: positions first, then each
    // layer's tests over all of them.
    const int spp = k.num_samples_x * k.num_samples_y;
    const bool masked = count > 0 && any_test && count <= kMaskedLayers && spp <= 64;
    UninitializedArray<Vector2f, 64> masked_pts, masked_cpts;
    SampleCoverMasks masks;
    if (masked) {
        for (int sy = 0, i = 0; sy < k.num_samples_y; sy++) {
            for (int sx = 0; sx < k.num_samples_x; sx++, i++) {
                const Vector2f pt = kernels_detail::stratum_position(p * spp + i, x, y, sx, sy, k.num_samples_x,
                                                                     k.num_samples_y, k.seed, false);
                const Vector2f npt(pt.x / float(k.width), pt.y / float(k.height));
                masked_pts[i] = pt;
                masked_cpts[i] = Vector2f(npt.x * float(scene.canvas_width), npt.y * float(scene.canvas_height));
            }
        }
        masks.find(scene, narrowed.begin(), layers_end, masked_cpts.data(), spp);
    }
    int idx = p * k.num_samples_x * k.num_samples_y;
    for (int sy = 0; sy < k.num_samples_y; sy++) {
        for (int sx = 0; sx < k.num_samples_x; sx++, idx++) {
            if (home_settled && shared.used == 1) {
                if (!home_d_color_finite) {
                    continue;
                }
                SharedLayers& s = shared.lists[0];
                s.d_color_sum = s.d_color_sum + home_d_color;
                home.add(idx, s.colour, !uniform);
                continue;
            }
            const Vector2f pt = masked ? masked_pts[idx - p * spp]
                                       : kernels_detail::stratum_position(idx, x, y, sx, sy, k.num_samples_x,
                                                                          k.num_samples_y, k.seed, false);
            const bool own_only =
                home_only || kernels_detail::reaches_own_pixel_only(*scene.filter, k.width, k.height, x, y, pt);
            Vector4f d_color;
            if (home_only) {
                if (idx == p * k.num_samples_x * k.num_samples_y) {
                    home_d_color_finite = k.gather_sample_d_color(pt, home_d_color, p);
                }
                if (!home_d_color_finite) {
                    continue;
                }
                d_color = home_d_color;
            } else if (!k.gather_sample_d_color(pt, d_color, own_only ? p : -1)) {
                continue;
            }
            const Vector2f npt(pt.x / float(k.width), pt.y / float(k.height));
            Vector4f color;
            if (count < 0) {
                color = sample_color_in_tile(scene, k.tiles->begin(tile), k.tiles->end(tile), bg, npt, &d_color,
                                             nullptr, d_bg, d_tr);
            } else if (constant_paints && !any_test && shared.used == 1) {
                // Nothing is tested per sample: every sample has the first one's layers.
                SharedLayers& s = shared.lists[0];
                s.d_color_sum = s.d_color_sum + d_color;
                color = s.colour;
            } else {
                const Vector2f cpt(npt.x * float(scene.canvas_width), npt.y * float(scene.canvas_height));
                if (masked) {
                    masks.collect(scene, narrowed.begin(), layers_end, idx - p * spp, cpt, layers);
                } else {
                    collect_pixel_layers(scene, narrowed.begin(), layers_end, cpt, layers);
                }
                if (!constant_paints || layers.overflow) {
                    color = sample_color_detail::composite_collected(scene, bg, cpt, &d_color, nullptr, d_bg, d_tr,
                                                                     layers.fragments.data(), layers.count,
                                                                     layers.overflow);
                } else {
                    sort_fragments_by_group(layers.fragments.data(), layers.count);
                    SharedLayers& s = shared.find_or_add(scene, bg, d_bg, d_tr, layers, cpt);
                    s.d_color_sum = s.d_color_sum + d_color;
                    color = s.colour;
                }
            }
            if (home_only) {
                home.add(idx, color, !uniform);
            } else {
                k.splat_sample(idx, pt, x, y, color, !uniform, own_only);
            }
            any_colour = true;
            uniform_colour = color;
        }
    }
    if (home_only) {
        home.finish();
    }
    shared.flush(scene, bg, d_bg, d_tr);
    if (k.uniform_pixels != nullptr) {
        // A pixel none of whose samples got a colour (non-finite derivatives, reported)
        // keeps the store's own, unwritten entries.
        const bool stored = uniform && any_colour;
        k.uniform_pixels[p] = stored ? 1 : 0;
        if (stored) {
            float* out = k.pixel_colors + 4 * int64_t(p);
            out[0] = uniform_colour.x, out[1] = uniform_colour.y, out[2] = uniform_colour.z, out[3] = uniform_colour.w;
        }
    }
}

}  // namespace pixel_backward_detail

// Pixels [p_begin, p_end) of render_kernel k in order, each as backward_pixel: the same
// image, J_q, radius derivative and colour store as operator() on their samples, and
// paint and background derivatives that differ only by the rounding of their sums. The
// tile's layers are narrowed first to the pixel's row of the tile, then to each pixel.
inline void backward_pixels(const render_kernel& k, int64_t p_begin, int64_t p_end) {
    PELMORA_ASSERT(k.backward_by_pixel());
    render_kernel::TileRowLayers strip;
    pixel_backward_detail::PixelSharedLayers shared;
    for (int64_t q = p_begin; q < p_end; q++) {
        const int p = int(q);
        k.narrow_to_tile_row(p, strip);
        pixel_backward_detail::backward_pixel(k, p, strip.row.layers.data(), strip.row.count, shared);
    }
}
