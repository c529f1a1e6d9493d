#include "engine/pelmora.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/boundary_pass.h"
#include "engine/exact/exact_render.h"
#include "engine/kernels.h"
#include "core/parallel.h"
#include "core/prefault.h"
#include "engine/render_checks.h"
#include "engine/render_status.h"
#include "engine/pixel_backward.h"
#include "engine/row_bands.h"
#include "engine/tiles.h"
#include "engine/render_turn.h"
#include "engine/support_edge.h"
#include "geometry/stroke_pieces.h"

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error("render: " + message); }

void check_non_negative(int value, const char* name) {
    if (value < 0) {
        refuse(std::string(name) + " must not be negative (got " + std::to_string(value) + ")");
    }
}

std::string format_float(float v) { return format_number(double(v)); }

// Raises `problem` as render's error unless it is empty.
void refuse_if(const std::string& problem) {
    if (!problem.empty()) {
        refuse(problem);
    }
}

void check_finite(const float* data, int64_t count, int floats_per_item, const char* name) {
    refuse_if(find_non_finite(data, count, floats_per_item, name));
}

// Problems the passes met, as an exception.
void report_status(const RenderStatus& status, bool use_prefiltering, bool opacity_layers) {
    if (status.too_many_layers.load()) {
        refuse(std::string(use_prefiltering ? "more than 64 layers cover one sample point in prefiltered mode"
                                            : "more than 256 layers cover one sample point") +
               (opacity_layers ? " (or, through opacity layers, more compositing steps than three per layer: one "
                                 "per layer and two per opacity layer opened at the point)"
                               : "") +
               "; the compositing cannot hold them, so the result would be incomplete");
    }
    if (status.non_finite.load()) {
        refuse("a sample colour, distance or derivative became non-finite (overflow of extreme scene values?)");
    }
}

// Sizes `v` to `count` zeros, or refuses the call when the memory cannot be had.
void allocate_scratch(std::vector<float>& v, size_t count, const char* what) {
    try {
        v.assign(count, 0.f);
    } catch (const std::bad_alloc&) {
        refuse("cannot allocate " + std::to_string(count * sizeof(float)) + " bytes for " + what);
    }
}

// Small passes run on the calling thread: waking the pool's workers costs 0.1-0.3 ms each
// on a virtual machine whose host is busy, and a 64 x 64 circle's forward call took
// 1.7-1.8 ms spread over 15 threads against 0.3 ms of work. Which thread runs a pixel
// never changes its result.
// The render pass, in estimated_render_work's units: 2.4-20 ns each on one thread here
// (the 64 x 64 circle's 49152 units took 0.28 ms), so at most about a millisecond.
constexpr double kSerialRenderWork = 60000.0;
// The set-up loop: a sample's weight counting 1, a tile's binning of a group 64.
constexpr double kSerialSetUpWork = 50000.0;

}  // namespace

void render(std::shared_ptr<Scene> scene_ptr, ptr<float> background_image, ptr<float> render_image,
            ptr<float> render_sdf, int width, int height, int num_samples_x, int num_samples_y, uint64_t seed,
            ptr<float> d_background_image, ptr<float> d_render_image, ptr<float> d_render_sdf,
            ptr<float> d_translation, bool use_prefiltering, ptr<float> eval_positions, int num_eval_positions,
            RenderCoverage coverage) {
    // ---- Caller data, checked before the pool starts and before any pass runs. ----
    if (scene_ptr == nullptr) {
        refuse("scene is None");
    }
    const Scene& scene = *scene_ptr;
    if (scene.use_gpu) {
        throw std::runtime_error("pelmora not compiled with GPU");
    }
    check_non_negative(width, "width");
    check_non_negative(height, "height");
    check_non_negative(num_samples_x, "num_samples_x");
    check_non_negative(num_samples_y, "num_samples_y");
    check_non_negative(num_eval_positions, "num_eval_positions");

    // Kernels index samples and floats of the images with 32-bit ints.
    // Divided, not multiplied: 4 x (2^31 - 1)^2 wraps around in 64 bits to a negative count.
    const int64_t num_pixels = int64_t(width) * height;
    if (num_pixels > INT_MAX / 4) {
        refuse("an image of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels is too large (4 x width x height must fit a 32-bit int)");
    }
    // Each factor is below 2^31, so the product of two fits int64; testing the third
    // factor by division keeps the whole product from wrapping (8 x 1 pixels with
    // 1519111591 x 1517889155 samples wrapped to a small count and rendered).
    const int64_t samples_per_pixel = int64_t(num_samples_x) * num_samples_y;
    if (samples_per_pixel > INT_MAX || (num_pixels > 0 && samples_per_pixel > INT_MAX / num_pixels)) {
        refuse("width x height x num_samples_x x num_samples_y = " + std::to_string(width) + " x " +
               std::to_string(height) + " x " + std::to_string(num_samples_x) + " x " +
               std::to_string(num_samples_y) + " samples (and as many boundary samples) do not fit a 32-bit int");
    }
    const int num_samples = int(num_pixels * samples_per_pixel);

    const bool eval_mode = eval_positions.get() != nullptr;
    const bool wants_color = render_image.get() != nullptr || d_render_image.get() != nullptr;
    const bool wants_sdf = render_sdf.get() != nullptr || d_render_sdf.get() != nullptr;
    const bool has_pixel_arrays = background_image.get() != nullptr || d_background_image.get() != nullptr ||
                                  d_translation.get() != nullptr;

    if (eval_mode) {
        if (wants_color) {
            refuse("evaluation mode (eval_positions given) produces signed distances only; "
                   "render_image and d_render_image need the image mode");
        }
        if (num_eval_positions > INT_MAX / 2) {
            refuse("num_eval_positions is too large");
        }
        if (num_eval_positions > 0 && (width <= 0 || height <= 0)) {
            refuse("evaluation mode needs a positive width and height (positions are in pixels of that image)");
        }
        const float* positions = eval_positions.get();
        for (int i = 0; i < num_eval_positions; i++) {
            const float px = positions[2 * i], py = positions[2 * i + 1];
            if (!std::isfinite(px) || !std::isfinite(py)) {
                refuse("evaluation position " + std::to_string(i) + " is not finite");
            }
            if (has_pixel_arrays && !(px >= 0 && px < float(width) && py >= 0 && py < float(height))) {
                refuse("evaluation position " + std::to_string(i) + " (" + format_float(px) + ", " +
                       format_float(py) + ") lies outside the " + std::to_string(width) + " x " +
                       std::to_string(height) +
                       " image, but a per-pixel array (background_image, d_background_image or "
                       "d_translation) is given");
            }
        }
    }

    const bool any_output = wants_color || wants_sdf;
    // The filter is used only by the colour step of the image mode.
    if (wants_color) {
        if (scene.filter == nullptr) {
            refuse("the scene has no shapes and therefore no filter; image mode needs one");
        }
        const Filter& filter = *scene.filter;
        if (filter.type != FilterType::Box && filter.type != FilterType::Tent &&
            filter.type != FilterType::RadialParabolic && filter.type != FilterType::Hann) {
            refuse("the scene's filter has an invalid type " + std::to_string(int(filter.type)));
        }
        if (!std::isfinite(filter.radius) || filter.radius < 0) {
            refuse("the filter radius must be finite and not negative (got " + format_float(filter.radius) + ")");
        }
        // A zero radius leaves every weight 0 except at an offset of exactly (0, 0),
        // where Box and Tent divide by zero: no colour could be produced.
        if (!(filter.radius > 0)) {
            refuse("the filter radius must be positive to render colours or take their derivative (got " +
                   format_float(filter.radius) + ")");
        }
        // Without samples nothing is rendered and no pixel is expected to get a weight.
        if (num_samples > 0) {
            refuse_if(check_filter_reach(filter, num_samples_x, num_samples_y, use_prefiltering));
        }
    }

    const bool exact = coverage == RenderCoverage::Exact;
    if (coverage != RenderCoverage::Sampled && !exact) {
        refuse("coverage has an invalid value " + std::to_string(int(coverage)));
    }
    if (exact && wants_color) {
        if (use_prefiltering) {
            refuse("exact coverage cannot be combined with use_prefiltering");
        }
        const Filter& filter = *scene.filter;
        if (filter.type != FilterType::Box || filter.radius != 0.5f) {
            refuse("exact coverage integrates each pixel's own square: it needs the box filter of radius 0.5 "
                   "(got filter type " + std::to_string(int(filter.type)) + ", radius " + format_float(filter.radius) +
                   ")");
        }
    }

    if (use_prefiltering && wants_color) {
        // Prefiltered coverage ramps on the distance to a shape's outline, which is the
        // distance to a stroke with round caps and joins. Other pieces would need the
        // distance to the boundary of the union of segment bands and pieces, inside as
        // well as outside (where pieces overlap, the nearest piece's own boundary is not
        // the stroke's); drawing them round instead would be silently wrong.
        for (int g = 0; g < scene.num_shape_groups; g++) {
            const ShapeGroup& group = scene.shape_groups[g];
            if (group.stroke_color == nullptr) {
                continue;
            }
            for (int k = 0; k < group.num_shapes; k++) {
                if (has_non_round_pieces(scene.shapes[group.shape_ids[k]], stroke_style(group))) {
                    refuse("prefiltered coverage draws round stroke caps and joins only; shape group " +
                           std::to_string(g) + " asks for another cap or join on shape " +
                           std::to_string(group.shape_ids[k]));
                }
            }
        }
    }

    // Inputs the passes will read must be finite (they would otherwise trip internal
    // invariants deep inside the kernels). The exact pass checks its rows itself (the
    // scans were a third of a small call) and its faults are refused below.
    auto check_color_inputs = [&]() {
        check_finite(background_image.get(), num_pixels, 4, "background_image");
        check_finite(d_render_image.get(), num_pixels, 4, "d_render_image");
    };
    const bool exact_color = exact && wants_color;
    if (wants_color && !exact_color) {
        check_color_inputs();
    }
    if (d_render_sdf.get() != nullptr) {
        check_finite(d_render_sdf.get(), eval_mode ? int64_t(num_eval_positions) : num_pixels, 1, "d_render_sdf");
    }

    // ---- Passes. ----
    // One call at a time still (engine/render_turn.h: a call from inside a call, such
    // as a signal handler run by the cancel poll, is refused there); each call has its
    // own status record, which the pool hands to the threads working for it.
    const RenderTurn turn;
    RenderStatus status;
    TaskContextScope context(&status);
    parallel_start_for_call();
    if (!any_output) {
        return;
    }
    // Set once the render pass has found every float of render_image finite.
    bool render_image_checked = false;
    // Finite samples can still add up past the float range in the accumulated outputs.
    auto check_outputs = [&]() {
        if (!render_image_checked) {
            refuse_if(check_output_finite(render_image.get(), num_pixels, 4, "render_image"));
        }
        refuse_if(check_output_finite(render_sdf.get(), eval_mode ? int64_t(num_eval_positions) : num_pixels, 1,
                                      "render_sdf"));
        refuse_if(check_output_finite(d_background_image.get(), num_pixels, 4, "d_background_image"));
        refuse_if(check_output_finite(d_translation.get(), num_pixels, 2, "d_translation"));
        refuse_if(check_scene_derivatives_finite(scene));
    };
    const SceneData scene_data = get_scene_data(scene);
    bool color_pass = wants_color;
    if (exact_color) {
        const ExactPassFaults faults =
            render_exact(scene_data, background_image.get(), render_image.get(), d_background_image.get(),
                         d_render_image.get(), d_translation.get(), width, height);
        if (faults.non_finite_input) {
            check_color_inputs();
            // Found by a band but gone now: the caller changed the array during the call.
            refuse("background_image or d_render_image held a non-finite value during the call");
        }
        report_status(status, false, scene.num_opacity_layers > 0);
        if (!wants_sdf) {
            if (faults.non_finite_output) {
                check_outputs();
            }
            refuse_if(check_scene_derivatives_finite(scene));
            return;
        }
        // Distances stay sampled: the passes below run for them alone, with the colour
        // arrays (already checked) set aside. d_translation collects both parts.
        if (faults.non_finite_output) {
            refuse_if(check_output_finite(render_image.get(), num_pixels, 4, "render_image"));
            refuse_if(check_output_finite(d_background_image.get(), num_pixels, 4, "d_background_image"));
        }
        color_pass = false;
        render_image = ptr<float>(nullptr);
        d_render_image = ptr<float>(nullptr);
        d_background_image = ptr<float>(nullptr);
    }
    // The sampled passes write their outputs from every thread at once, so their pages are
    // mapped ahead, in pieces on the pool together with the tile and weight passes, which
    // do not touch them (the exact pass writes each band once and gains nothing: measured
    // 2.95 -> 3.48 ms on 64 circles).
    struct OutputArray {
        void* data;
        size_t bytes;
    };
    const OutputArray outputs[] = {{render_image.get(), size_t(num_pixels) * 4 * sizeof(float)},
                                   {d_background_image.get(), size_t(num_pixels) * 4 * sizeof(float)},
                                   {d_translation.get(), size_t(num_pixels) * 2 * sizeof(float)},
                                   {eval_mode ? nullptr : render_sdf.get(), size_t(num_pixels) * sizeof(float)}};
    std::vector<LoopPart> set_up_parts;
    for (const OutputArray& a : outputs) {
        if (a.data != nullptr) {
            const int pieces = prefault_pieces(a.bytes);
            set_up_parts.push_back(LoopPart{pieces, [a, pieces](int64_t piece) {
                                                prefault_piece_for_writing(a.data, a.bytes, int(piece), pieces);
                                            }});
        }
    }
    const bool backward = d_render_image.get() != nullptr || d_render_sdf.get() != nullptr;
    const bool boundary_pass = !use_prefiltering && d_render_image.get() != nullptr;
    const RowBands bands = make_row_bands(width, height, int(samples_per_pixel),
                                          color_pass ? scene.filter->radius : 0.f,
                                          backward ? backward_block_count(num_samples) : kBlocksPerPhase);

    // All working memory is taken here, before any pass runs, so that a call that
    // cannot have it fails at once. It grows with the image (weights, one boundary
    // chunk) and with the scene (the derivative lanes), never with the sample count.
    // The weight derivative image exists only when a colour derivative is given (for
    // the filter-radius derivative).
    std::vector<float> weight_image, d_weight_image;
    const bool radius_derivative = !eval_mode && d_render_image.get() != nullptr;
    // Only the colour step reads the weights; a distance-only image needs no weight pass.
    // Without the radius derivative (or with it under a box of radius 1/2, whose sums are
    // whole numbers) it runs a pixel at a time and flags, for every pixel, whether its
    // samples reach that pixel alone (written before anything reads it).
    const bool weigh_by_pixel =
        !eval_mode && color_pass && !use_prefiltering && samples_per_pixel > 0 &&
        (!radius_derivative || weight_kernel::weighs_derivative_by_pixel(*scene.filter, width, height,
                                                                         num_samples_x, num_samples_y));
    std::unique_ptr<uint8_t[]> own_only_pixels;
    if (weigh_by_pixel) {
        own_only_pixels.reset(new (std::nothrow) uint8_t[size_t(num_pixels)]);
        if (own_only_pixels == nullptr) {
            refuse("cannot allocate " + std::to_string(num_pixels) + " bytes for the pixel support flags");
        }
    }
    if (!eval_mode && color_pass) {
        allocate_scratch(weight_image, size_t(num_pixels), "the filter weight image");
        if (radius_derivative) {
            allocate_scratch(d_weight_image, size_t(num_pixels), "the filter weight derivative image");
        }
    }
    std::unique_ptr<DerivativeLanes> lanes;
    if (backward) {
        lanes = std::make_unique<DerivativeLanes>(
            scene.buffer, scene.buffer_size,
            DerivativeLanes::count_for(scene.buffer_size,
                                       std::max(bands.blocks_per_phase, backward_block_count(num_samples))));
    }
    // Samples entering a box filter's support as the radius grows (engine/support_edge.h).
    const bool support_edge_term = radius_derivative && has_support_edge_term(*scene.filter, use_prefiltering);
    std::vector<float> dot_mean_image;
    // Written by the render pass before anything reads it: not zero-filled, so that its
    // pages are touched by the pass that uses them, not all at once before the first.
    std::unique_ptr<float[]> sample_colors, pixel_colors;
    std::vector<uint8_t> uniform_pixels;
    if (support_edge_term) {
        allocate_scratch(dot_mean_image, size_t(num_pixels), "the support-edge pixel sums");
        sample_colors.reset(new (std::nothrow) float[size_t(num_samples) * 4]);
        if (sample_colors == nullptr) {
            refuse("cannot allocate " + std::to_string(size_t(num_samples) * 16) +
                   " bytes for the support-edge sample colours");
        }
        // Zeroed: only the pixel backward pass sets a pixel's flag (and its colour).
        uniform_pixels.assign(size_t(num_pixels), 0);
        pixel_colors.reset(new (std::nothrow) float[size_t(num_pixels) * 4]);
        if (pixel_colors == nullptr) {
            refuse("cannot allocate " + std::to_string(size_t(num_pixels) * 16) +
                   " bytes for the support-edge pixel colours");
        }
    }
    // Handed back for the next call however this one ends (its contents are never read
    // before a pass writes them).
    struct KeptScratch {
        std::unique_ptr<BoundaryPassScratch> scratch;
        ~KeptScratch() { keep_boundary_scratch(std::move(scratch)); }
    } kept;
    std::unique_ptr<BoundaryPassScratch>& boundary_scratch = kept.scratch;
    if (boundary_pass) {
        boundary_scratch = take_boundary_scratch(num_samples, d_translation.get() != nullptr, width, height);
    }
    // Without lanes the blocks only balance the threads (each pixel still receives its
    // additions in sample order, whatever the blocks): four times as many blocks keep
    // the last ones of a phase from leaving most threads idle.
    const int lane_blocks =
        lanes ? std::min(lanes->size(), bands.blocks_per_phase) : 4 * kBlocksPerPhase;
    const RowBands pass_bands = make_row_bands(width, height, int(samples_per_pixel),
                                               color_pass ? scene.filter->radius : 0.f, lane_blocks);

    // Point-sampled colours walk per-tile layer lists (eval mode has no pixels; the
    // prefiltered coverage needs distances, which the tiles do not bound). The tiles, the
    // weights a pixel at a time and the mapping of the outputs are independent: they run
    // as one loop on the pool, woken and joined once, the weight rows filling the threads
    // that the last, costliest tiles leave idle.
    SceneTiles tiles;
    std::unique_ptr<SceneTilesBuilder> tiles_builder;
    if (!eval_mode && color_pass && !use_prefiltering) {
        tiles_builder = std::make_unique<SceneTilesBuilder>(scene_data, width, height);
        set_up_parts.push_back(LoopPart{tiles_builder->num_tiles(), [&tiles_builder](int64_t tile) {
                                            tiles_builder->build_tile(tile);
                                        }});
    }
    const weight_kernel weights{scene_data,     weight_image.data(), width, height, num_samples_x, num_samples_y,
                                seed,           use_prefiltering,
                                radius_derivative ? d_weight_image.data() : nullptr, own_only_pixels.get()};
    // A pixel at a time under a filter of radius up to 1/2: rows in one phase, the rare
    // additions to other rows (samples on a row's side) made afterwards.
    const bool weigh_spilling_rows =
        !eval_mode && color_pass && weigh_by_pixel && rows_spill_rarely(scene.filter->radius);
    std::unique_ptr<SpillingRows> weight_rows;
    if (weigh_spilling_rows) {
        weight_rows = std::make_unique<SpillingRows>(width, height, pass_bands.samples_per_row, 1);
        set_up_parts.push_back(LoopPart{weight_rows->num_blocks(), [&](int64_t row) {
                                            weight_rows->run_block(row, [&](int64_t begin, int64_t end,
                                                                            RowSpill& spill) {
                                                weights.weigh_pixels(begin / samples_per_pixel,
                                                                     end / samples_per_pixel, &spill);
                                            });
                                        }});
    }
    const double set_up_work =
        double(num_samples) +
        64.0 * double(tiles_builder ? tiles_builder->num_tiles() : 0) * double(scene_data.num_shape_groups);
    parallel_for_parts(set_up_parts, set_up_work >= kSerialSetUpWork);
    if (tiles_builder) {
        tiles = tiles_builder->finish();
    }

    if (!eval_mode && color_pass) {
        if (weigh_spilling_rows) {
            weight_rows->apply_spills();
        } else {
            run_row_bands(pass_bands, nullptr, [&](int64_t begin, int64_t end) {
                if (weigh_by_pixel) {
                    weights.weigh_pixels(begin / samples_per_pixel, end / samples_per_pixel);
                } else {
                    for_each_index(begin, end, [&weights](int64_t idx) { weights(int(idx)); });
                }
            });
        }
        if (num_samples > 0) {
            refuse_if(check_weight_image(*scene.filter, weight_image.data(),
                                         radius_derivative ? d_weight_image.data() : nullptr, width, height));
        }
    }

    const render_kernel kernel{scene_data,
                               background_image.get(),
                               render_image.get(),
                               weight_image.empty() ? nullptr : weight_image.data(),
                               render_sdf.get(),
                               d_background_image.get(),
                               d_render_image.get(),
                               d_render_sdf.get(),
                               d_translation.get(),
                               width,
                               height,
                               num_samples_x,
                               num_samples_y,
                               seed,
                               use_prefiltering,
                               eval_positions.get(),
                               radius_derivative ? d_weight_image.data() : nullptr,
                               support_edge_term ? dot_mean_image.data() : nullptr,
                               support_edge_term ? sample_colors.get() : nullptr,
                               tiles.first.empty() ? nullptr : &tiles,
                               own_only_pixels.get(),
                               support_edge_term ? uniform_pixels.data() : nullptr,
                               pixel_colors.get()};
    // Bands hold whole pixels: a forward colour pass runs them a pixel at a time.
    const bool render_by_pixel =
        !eval_mode && kernel.renders_by_pixel() && lanes == nullptr && samples_per_pixel > 0;
    const bool backward_by_pixel = !eval_mode && kernel.backward_by_pixel() && samples_per_pixel > 0;
    const auto run_samples = [&](int64_t begin, int64_t end) {
        if (render_by_pixel) {
            kernel.render_pixels(begin / samples_per_pixel, end / samples_per_pixel);
        } else if (backward_by_pixel) {
            backward_pixels(kernel, begin / samples_per_pixel, end / samples_per_pixel);
        } else {
            for_each_index(begin, end, [&kernel](int64_t idx) { kernel(int(idx)); });
        }
    };
    if (render_by_pixel && rows_spill_rarely(scene.filter->radius)) {
        // Each block checks the image rows it has just written, still in its cache, and the
        // spilled additions' targets are checked after them: a clean pass leaves nothing for
        // the scan of the whole image afterwards (which then runs only to name the first
        // bad value). Nothing writes the image after this pass in a call without lanes.
        // Rows are claimed costliest first (the spills are still made in row order).
        float* const image = render_image.get();
        std::atomic<bool> rows_non_finite{false};
        SpillingRows rows(width, height, pass_bands.samples_per_row, 1);
        const std::vector<int> row_order =
            tiles.first.empty() ? std::vector<int>() : pixel_rows_by_falling_work(tiles, height);
        const bool spread =
            tiles.first.empty() ||
            estimated_render_work(tiles, width, height, int(samples_per_pixel)) >= kSerialRenderWork;
        PELMORA_ASSERT(row_order.empty() || int(row_order.size()) == rows.num_blocks());
        parallel_for_host(
            [&](int64_t claim) {
                const int64_t block = row_order.empty() ? claim : row_order[size_t(claim)];
                rows.run_block(block, [&](int64_t begin, int64_t end, RowSpill& spill) {
                    const int64_t p_begin = begin / samples_per_pixel, p_end = end / samples_per_pixel;
                    kernel.render_pixels(p_begin, p_end, &spill);
                    if (image != nullptr && has_non_finite(image + 4 * p_begin, 4 * (p_end - p_begin))) {
                        rows_non_finite.store(true, std::memory_order_relaxed);
                    }
                });
            },
            rows.num_blocks(), claim_chunk(rows.num_blocks(), spread));
        rows.apply_spills();
        render_image_checked = image != nullptr && !rows_non_finite.load() && rows.spilled_targets_finite();
    } else if (eval_mode) {
        run_index_blocks(num_eval_positions, lanes ? std::min(lanes->size(), kBlocksPerPhase) : kBlocksPerPhase,
                         lanes.get(), run_samples);
    } else {
        run_row_bands(pass_bands, lanes.get(), run_samples);
    }
    if (support_edge_term) {
        // Each pixel adds its total once to the radius derivative: through the lanes, in
        // fixed blocks of pixels.
        support_edge_kernel edges{scene_data,  background_image.get(), weight_image.data(),
                                        d_render_image.get(), dot_mean_image.data(), sample_colors.get(),
                                        width,       height,                 num_samples_x,
                                        num_samples_y, seed,        tiles.first.empty() ? nullptr : &tiles,
                                        support_edge_term ? uniform_pixels.data() : nullptr, pixel_colors.get()};
        edges.own_only_pixels = own_only_pixels.get();
        run_index_blocks(num_pixels, lanes->size(), lanes.get(),
                         [&edges](int64_t begin, int64_t end) { edges.pixels(begin, end); });
    }

    if (boundary_pass) {
        run_boundary_pass(scene_data, background_image.get(), weight_image.data(), d_render_image.get(),
                          d_translation.get(), width, height, num_samples_x, num_samples_y, seed,
                          tiles.first.empty() ? nullptr : &tiles, *lanes,
                          *boundary_scratch);
    }
    if (lanes) {
        lanes->reduce_into_targets();
    }

    report_status(status, use_prefiltering, scene.num_opacity_layers > 0);
    check_outputs();
}
