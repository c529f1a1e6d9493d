#pragma once
// Runs one fuzz case through the same entry points the Python module calls (Scene
// construction, then render) and judges the outcome.
//
// A refusal (std::runtime_error, or std::bad_alloc for memory that cannot be had) is a
// correct answer to any input. A finding is anything else a caller must never see:
// another exception type, a call that succeeds on arguments the size rules refuse, a
// non-finite value in an image, a distance or a derivative record, a distance at a
// caller position that disagrees with brute force, colours outside [0, 1]
// from paints inside it (over no or an opaque background), or a pixel left transparent
// over an opaque background. (Aborts, crashes and sanitizer reports end the process; the
// driver around this catches those.)
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/pelmora.h"
#include "fuzz_case.h"
#include "fuzz_distance.h"

enum class FuzzVerdict { Accepted, Refused, Finding };

struct FuzzOutcome {
    FuzzVerdict verdict;
    std::string detail;  // the refusal message or what was wrong
};

namespace fuzz_detail {

inline ptr<float> pass(std::vector<float>& v) { return ptr<float>(v.empty() ? nullptr : v.data()); }

// Index of the first non-finite float, or -1.
inline int64_t first_non_finite(const float* data, int64_t count) {
    for (int64_t i = 0; i < count; i++) {
        if (!std::isfinite(data[i])) return i;
    }
    return -1;
}

struct FiniteCheck {
    std::string problem;

    void check(const char* what, const float* data, int64_t count) {
        if (!problem.empty() || data == nullptr) return;
        const int64_t i = first_non_finite(data, count);
        if (i >= 0) problem = std::string(what) + "[" + std::to_string(i) + "] = " + std::to_string(data[i]);
    }
    void check(const std::string& what, const Vector2f& v) { check(what.c_str(), &v.x, 2); }
    void check(const std::string& what, const Vector4f& v) { check(what.c_str(), &v.x, 4); }
    template <typename GradientT>
    void check_stops(const std::string& what, const GradientT& g) {
        check((what + " stop offsets").c_str(), g.stop_offsets, g.num_stops);
        check((what + " stop colors").c_str(), g.stop_colors, 4 * int64_t(g.num_stops));
    }
    void check_paint(const std::string& what, ColorType type, const void* paint) {
        if (paint == nullptr) return;
        switch (type) {
            case ColorType::Constant:
                check(what + " color", static_cast<const Constant*>(paint)->color);
                return;
            case ColorType::LinearGradient: {
                const auto& g = *static_cast<const LinearGradient*>(paint);
                check(what + " begin", g.begin);
                check(what + " end", g.end);
                check_stops(what, g);
                return;
            }
            default: {
                const auto& g = *static_cast<const RadialGradient*>(paint);
                check(what + " center", g.center);
                check(what + " radius", g.radius);
                check_stops(what, g);
            }
        }
    }

    // Every derivative the backward pass may have written into the scene.
    void check_scene_derivatives(const Scene& scene) {
        for (int i = 0; i < scene.num_shapes; i++) {
            const Shape& d = scene.d_shapes[i];
            const std::string name = "d_shape " + std::to_string(i);
            check((name + " stroke_width").c_str(), &d.stroke_width, 1);
            switch (d.type) {
                case ShapeType::Circle:
                    check((name + " circle").c_str(), static_cast<const float*>(d.ptr), 3);
                    break;
                case ShapeType::Ellipse:
                    check((name + " ellipse").c_str(), static_cast<const float*>(d.ptr), 4);
                    break;
                case ShapeType::Rect:
                    check((name + " rect").c_str(), static_cast<const float*>(d.ptr), 4);
                    break;
                case ShapeType::Path: {
                    const Path& p = *static_cast<const Path*>(d.ptr);
                    check((name + " points").c_str(), p.points, 2 * int64_t(p.num_points));
                    check((name + " thickness").c_str(), p.thickness, p.num_points);
                    break;
                }
            }
        }
        for (int g = 0; g < scene.num_shape_groups; g++) {
            const ShapeGroup& d = scene.d_shape_groups[g];
            const std::string name = "d_group " + std::to_string(g);
            check((name + " shape_to_canvas").c_str(), &d.shape_to_canvas.data[0][0], 9);
            check_paint(name + " fill", d.fill_color_type, d.fill_color);
            check_paint(name + " stroke", d.stroke_color_type, d.stroke_color);
        }
        if (scene.d_filter != nullptr) check("d_filter radius", &scene.d_filter->radius, 1);
    }
};

inline FuzzOutcome finding(std::string what) { return {FuzzVerdict::Finding, std::move(what)}; }

// Judges an exception: refusals are fine, anything else is a finding.
inline FuzzOutcome judge_exception(const char* stage) {
    try {
        throw;
    } catch (const std::runtime_error& e) {
        return {FuzzVerdict::Refused, e.what()};
    } catch (const std::bad_alloc&) {
        return {FuzzVerdict::Refused, std::string(stage) + " threw std::bad_alloc"};
    } catch (const std::exception& e) {
        return finding(std::string(stage) + " threw " + typeid(e).name() + " instead of std::runtime_error: " +
                       e.what());
    } catch (...) {
        return finding(std::string(stage) + " threw a non-standard exception");
    }
}

}  // namespace fuzz_detail

inline FuzzOutcome run_fuzz_case(FuzzCase& c) {
    using namespace fuzz_detail;
    std::shared_ptr<Scene> scene;
    try {
        scene = std::shared_ptr<Scene>(c.builder.build().release());
    } catch (...) {
        return judge_exception("Scene");
    }

    // Outputs sized as the raw API requires; arguments the size rules refuse get a short
    // buffer (a renderer that accepted them would write past it).
    const bool sized = !c.oversized && c.width > 0 && c.height > 0;
    const size_t pixels = sized ? size_t(c.num_pixels()) : 1;
    const size_t positions = size_t(std::max(c.num_eval_positions, 1));
    std::vector<float> image, sdf, d_background, d_translation;
    if (c.want_image) image.assign(4 * pixels, 0.f);
    if (c.want_sdf) sdf.assign(c.eval_mode ? positions : pixels, 0.f);
    if (c.want_d_background) d_background.assign(4 * pixels, 0.f);
    if (c.want_d_translation) d_translation.assign(2 * pixels, 0.f);

    try {
        render(scene, pass(c.background), pass(image), pass(sdf), c.width, c.height, c.num_samples_x,
               c.num_samples_y, c.render_seed, pass(d_background), pass(c.d_image), pass(c.d_sdf),
               pass(d_translation), c.prefiltered, pass(c.eval_positions), c.num_eval_positions);
    } catch (...) {
        return judge_exception("render");
    }

    if (c.oversized) {
        return finding("render accepted " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                       " pixels with " + std::to_string(c.num_samples_x) + " x " + std::to_string(c.num_samples_y) +
                       " samples, which exceed the 32-bit sample and pixel counts");
    }
    FiniteCheck finite;
    finite.check("render_image", image.empty() ? nullptr : image.data(), int64_t(image.size()));
    finite.check("render_sdf", sdf.empty() ? nullptr : sdf.data(), int64_t(sdf.size()));
    finite.check("d_background_image", d_background.empty() ? nullptr : d_background.data(),
                 int64_t(d_background.size()));
    finite.check("d_translation", d_translation.empty() ? nullptr : d_translation.data(),
                 int64_t(d_translation.size()));
    finite.check_scene_derivatives(*scene);
    if (!finite.problem.empty()) {
        return finding("non-finite value without an error: " + finite.problem);
    }

    // Distances at caller positions against brute force, in plain scenes.
    if (c.eval_mode && !sdf.empty()) {
        const SceneBuilder& b = c.builder;
        for (int i = 0; i < c.num_eval_positions; i++) {
            const float x = c.eval_positions[2 * size_t(i)] / float(c.width) * float(b.canvas_width);
            const float y = c.eval_positions[2 * size_t(i) + 1] / float(c.height) * float(b.canvas_height);
            const double expected = brute_force_distance(b, x, y);
            if (expected < 0) break;
            // Closest points come from float root solves: within a hundredth of a pixel
            // near an outline, about 0.2 % further away.
            const double tolerance = 2e-3 * expected + 1e-2;
            if (!(std::fabs(std::fabs(double(sdf[size_t(i)])) - expected) <= tolerance)) {
                return finding("|render_sdf[" + std::to_string(i) + "]| = " + std::to_string(std::fabs(sdf[size_t(i)])) +
                               " at canvas point (" + std::to_string(x) + ", " + std::to_string(y) +
                               ") but the nearest outline is " + std::to_string(expected) + " away (brute force)");
            }
        }
    }

    // Each pixel is a normalised, non-negatively weighted mean of composited colours; a
    // sample's colour is un-premultiplied after compositing, which keeps it in [0, 1]
    // unless a translucent background is composited as if it were premultiplied.
    const float tolerance = 1e-3f;
    if (sized && c.tame_colors && !image.empty() && (c.background.empty() || c.opaque_background)) {
        for (size_t i = 0; i < image.size(); i++) {
            if (!(image[i] >= -tolerance && image[i] <= 1 + tolerance)) {
                return finding("render_image[" + std::to_string(i) + "] = " + std::to_string(image[i]) +
                               " lies outside [0, 1] although every paint and the background lie inside it");
            }
        }
        // Zero samples add nothing to the (accumulating) outputs: no pixel is expected to be covered.
        if (c.opaque_background && c.num_samples_x > 0 && c.num_samples_y > 0) {
            for (size_t q = 0; q < image.size() / 4; q++) {
                if (!(image[4 * q + 3] >= 1 - tolerance)) {
                    return finding("pixel " + std::to_string(q) + " has alpha " + std::to_string(image[4 * q + 3]) +
                                   " over an opaque background (no sample reached it with positive weight?)");
                }
            }
        }
    }
    return {FuzzVerdict::Accepted, ""};
}
