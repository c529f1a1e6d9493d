#include "engine/pelmora.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/boundary_pass.h"
#include "engine/kernels.h"
#include "core/parallel.h"
#include "engine/render_checks.h"
#include "engine/render_status.h"
#include "engine/render_turn.h"
#include "engine/support_edge.h"

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error("render: " + message); }

// Stops the pool however render() is left.
struct PoolScope {
    PoolScope() {
        parallel_cleanup();  // a stopped pool is a no-op; never start twice
        parallel_init();
    }
    ~PoolScope() { parallel_cleanup(); }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;
};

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

}  // namespace

void render(std::shared_ptr<Scene> scene_ptr, ptr<float> background_image, ptr<float> render_image,
            ptr<float> render_sdf, int width, int height, int num_samples_x, int num_samples_y, uint64_t seed,
            ptr<float> d_background_image, ptr<float> d_render_image, ptr<float> d_render_sdf,
            ptr<float> d_translation, bool use_prefiltering, ptr<float> eval_positions, int num_eval_positions) {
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

    // Inputs the passes will read must be finite (they would otherwise trip internal
    // invariants deep inside the kernels).
    if (wants_color) {
        check_finite(background_image.get(), num_pixels, 4, "background_image");
        check_finite(d_render_image.get(), num_pixels, 4, "d_render_image");
    }
    if (d_render_sdf.get() != nullptr) {
        check_finite(d_render_sdf.get(), eval_mode ? int64_t(num_eval_positions) : num_pixels, 1, "d_render_sdf");
    }

    // ---- Passes. ----
    const RenderTurn turn;
    render_status().reset();
    PoolScope pool;
    if (!any_output) {
        return;
    }
    const SceneData scene_data = get_scene_data(scene);
    // Scratch, freed on every way out. The weight derivative image exists only when a
    // colour derivative is given (for the filter-radius derivative).
    std::vector<float> weight_image, d_weight_image;
    const bool radius_derivative = !eval_mode && d_render_image.get() != nullptr;
    // Only the colour step reads the weights; a distance-only image needs no weight pass.
    if (!eval_mode && wants_color) {
        weight_image.assign(size_t(num_pixels), 0.f);
        if (radius_derivative) {
            d_weight_image.assign(size_t(num_pixels), 0.f);
        }
        parallel_for(weight_kernel{scene_data, weight_image.data(), width, height, num_samples_x, num_samples_y,
                                   seed, use_prefiltering, radius_derivative ? d_weight_image.data() : nullptr},
                     num_samples, scene.use_gpu);
        if (num_samples > 0) {
            refuse_if(check_weight_image(*scene.filter, weight_image.data(),
                                         radius_derivative ? d_weight_image.data() : nullptr, width, height));
        }
    }
    // Samples entering a box filter's support as the radius grows (engine/support_edge.h).
    const bool support_edge_term = radius_derivative && has_support_edge_term(*scene.filter, use_prefiltering);
    std::vector<float> dot_mean_image, sample_colors;
    if (support_edge_term) {
        dot_mean_image.assign(size_t(num_pixels), 0.f);
        sample_colors.assign(size_t(num_samples) * 4, 0.f);
    }

    render_kernel kernel{scene_data,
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
                         support_edge_term ? sample_colors.data() : nullptr};
    parallel_for(kernel, eval_mode ? num_eval_positions : num_samples, scene.use_gpu);
    if (support_edge_term) {
        parallel_for(support_edge_kernel{scene_data, background_image.get(), weight_image.data(), d_render_image.get(),
                                         dot_mean_image.data(), sample_colors.data(), width, height, num_samples_x, num_samples_y, seed},
                     int(num_pixels), scene.use_gpu);
    }

    if (!use_prefiltering && d_render_image.get() != nullptr) {
        run_boundary_pass(scene_data, background_image.get(), weight_image.data(), d_render_image.get(),
                          d_translation.get(), width, height, num_samples_x, num_samples_y, seed);
    }

    RenderStatus& status = render_status();
    if (status.too_many_layers.load()) {
        refuse(std::string(use_prefiltering ? "more than 64 layers cover one sample point in prefiltered mode"
                                            : "more than 256 layers cover one sample point") +
               "; the compositing cannot hold them, so the result would be incomplete");
    }
    if (status.non_finite.load()) {
        refuse("a sample colour, distance or derivative became non-finite (overflow of extreme scene values?)");
    }
    // Finite samples can still add up past the float range in the accumulated outputs.
    refuse_if(check_output_finite(render_image.get(), num_pixels, 4, "render_image"));
    refuse_if(check_output_finite(render_sdf.get(), eval_mode ? int64_t(num_eval_positions) : num_pixels, 1,
                                  "render_sdf"));
    refuse_if(check_output_finite(d_background_image.get(), num_pixels, 4, "d_background_image"));
    refuse_if(check_output_finite(d_translation.get(), num_pixels, 2, "d_translation"));
    refuse_if(check_scene_derivatives_finite(scene));
}
