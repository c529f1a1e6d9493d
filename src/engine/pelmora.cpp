#include "engine/pelmora.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "diff/boundary_pass.h"
#include "engine/exact/exact_render.h"
#include "engine/kernels.h"
#include "core/parallel.h"
#include "engine/render_status.h"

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

// Index of the first non-finite float in [data, data + count), or -1.
int64_t first_non_finite(const float* data, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        if (!std::isfinite(data[i])) {
            return i;
        }
    }
    return -1;
}

void check_finite(const float* data, int64_t count, int floats_per_item, const char* name) {
    if (data == nullptr) {
        return;
    }
    const int64_t i = first_non_finite(data, count * floats_per_item);
    if (i >= 0) {
        refuse(std::string(name) + " holds a non-finite value at element " + std::to_string(i / floats_per_item) +
               " (float " + std::to_string(i) + ")");
    }
}

std::string format_float(float v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", double(v));
    return text;
}

// Problems the passes met, as an exception.
void report_status(bool use_prefiltering) {
    RenderStatus& status = render_status();
    if (status.too_many_layers.load()) {
        refuse(std::string(use_prefiltering ? "more than 64 layers cover one sample point in prefiltered mode"
                                            : "more than 256 layers cover one sample point") +
               "; the compositing cannot hold them, so the result would be incomplete");
    }
    if (status.non_finite.load()) {
        refuse("a sample colour, distance or derivative became non-finite (overflow of extreme scene values?)");
    }
}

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
    const int64_t num_pixels = int64_t(width) * height;
    if (num_pixels * 4 > INT_MAX) {
        refuse("an image of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels is too large (4 x width x height must fit a 32-bit int)");
    }
    const int64_t num_samples64 = num_pixels * num_samples_x * num_samples_y;
    if (num_samples64 > INT_MAX) {
        refuse("width x height x num_samples_x x num_samples_y = " + std::to_string(num_samples64) +
               " samples (and as many boundary samples) do not fit a 32-bit int");
    }
    const int num_samples = int(num_samples64);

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
    render_status().reset();
    PoolScope pool;
    if (!any_output) {
        return;
    }
    const SceneData scene_data = get_scene_data(scene);
    if (exact && !eval_mode) {
        if (wants_color) {
            render_exact(scene_data, background_image.get(), render_image.get(), d_background_image.get(),
                         d_render_image.get(), d_translation.get(), width, height);
        }
        // Distances stay sampled.
        if (wants_sdf) {
            parallel_for(render_kernel{scene_data, nullptr, nullptr, nullptr, render_sdf.get(), nullptr, nullptr,
                                       d_render_sdf.get(), d_translation.get(), width, height, num_samples_x,
                                       num_samples_y, seed, false, nullptr, nullptr},
                         num_samples, scene.use_gpu);
        }
        report_status(false);
        return;
    }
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
                         radius_derivative ? d_weight_image.data() : nullptr};
    parallel_for(kernel, eval_mode ? num_eval_positions : num_samples, scene.use_gpu);


    if (!use_prefiltering && d_render_image.get() != nullptr) {
        run_boundary_pass(scene_data, background_image.get(), weight_image.data(), d_render_image.get(),
                          d_translation.get(), width, height, num_samples_x, num_samples_y, seed);
    }

    report_status(use_prefiltering);
}
