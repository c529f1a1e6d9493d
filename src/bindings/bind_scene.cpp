// Python class Scene and the module function render.
//
// A Scene is held by std::shared_ptr so that render can share ownership for the length
// of a call. render releases the interpreter lock while it runs, so other Python threads
// go on (render's workers never touch Python objects, every argument is converted before
// the release, and render() itself lets one call run at a time). The calling thread asks
// the interpreter for pending signals about every 50 ms (core/cancel.h): Ctrl-C stops the
// render after its running blocks and raises KeyboardInterrupt, leaving the module usable.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "core/cancel.h"
#include "shading/filter.h"
#include "engine/pelmora.h"
#include "scene/scene.h"
#include "scene/scene_parameters.h"
#include "scene/shape.h"

namespace py = pybind11;

namespace {

// The derivative records are read straight out of the scene's buffer.
void require_index(int index, int count, const char* method, const char* argument) {
    if (index < 0 || index >= count) {
        throw py::index_error(std::string("Scene.") + method + "(): " + argument + " " + std::to_string(index) +
                              " is out of range [0, " + std::to_string(count) + ")");
    }
}

// Counts a render as reading its scene for as long as the guard lives.
class RenderInProgress {
   public:
    explicit RenderInProgress(Scene& scene) : scene_(scene) { scene_.renders_in_progress++; }
    ~RenderInProgress() { scene_.renders_in_progress--; }
    RenderInProgress(const RenderInProgress&) = delete;
    RenderInProgress& operator=(const RenderInProgress&) = delete;

   private:
    Scene& scene_;
};

using FloatArray = py::array_t<float, py::array::c_style>;

FloatArray new_float_array(size_t n) { return FloatArray(static_cast<py::ssize_t>(n)); }

// Writes new parameter values into a built scene (see scene/scene_parameters.h).
void set_parameters(Scene& scene, const FloatArray& values) {
    const size_t count = scene_parameter_count(scene);
    if (values.ndim() != 1 || static_cast<size_t>(values.shape(0)) != count) {
        throw std::runtime_error("Scene.set_parameters(): values must be a flat float32 array of " +
                                 std::to_string(count) + " parameters");
    }
    // Renders run without the interpreter lock; changing the values under one would
    // let it read half-updated tables.
    if (scene.renders_in_progress.load() != 0) {
        throw std::runtime_error("Scene.set_parameters(): the scene is being rendered by another thread");
    }
    update_scene_parameters(scene, values.data());
}

constexpr const char* parameters_doc = R"doc(
The scene's parameter values as one flat float32 array, in scene order: per shape its
stroke_width, then a circle's radius and center, an ellipse's radius and center, a
rect's p_min and p_max, or a path's points and (when it has one) its thickness; per
group its shape_to_canvas (9, row-major), then the fill and the stroke paint when
present (constant: color; linear: begin, end, stop offsets, stop colors; radial:
center, radius, focal_offset, focal_radius, transform, stop offsets, stop colors); per
opacity layer its opacity. get_derivatives() reads the derivative records in the same
order; set_parameters(values) writes new values and rebuilds the boundary tables and
hierarchies as construction would (RuntimeError, naming the shape, group or layer, and
nothing changed, for values construction refuses), and zeroes every derivative.)doc";

// The contract of the raw call, shown by help(pelmora.render); README.md repeats it.
constexpr const char* render_doc = R"doc(
Renders `scene` into caller arrays and, given derivative images, accumulates the
backward pass into the scene's derivative records (get_d_shape, get_d_shape_group,
get_d_opacity_layer, get_d_filter_radius). Arguments, positional only, in order: scene, background_image,
render_image, render_sdf, width, height, num_samples_x, num_samples_y, seed,
d_background_image, d_render_image, d_render_sdf, d_translation, use_prefiltering,
eval_positions, num_eval_positions; then, optionally and also by name, coverage:
Coverage.sampled (the default: jittered samples) or Coverage.exact (each layer's area
in the pixel, with exact and deterministic derivatives; box filter of radius 0.5 only,
not with use_prefiltering, RuntimeError otherwise; distances stay sampled).

Arrays are raw addresses (float_ptr; float_ptr(0) means "not given"). The module cannot
see their sizes: the caller passes addresses of contiguous float32 arrays at least this
large and keeps them alive until render returns (W = width, H = height):
  background_image, render_image, d_background_image, d_render_image   W*H*4 (RGBA)
  d_translation                                                         W*H*2
  render_sdf, d_render_sdf       W*H, or num_eval_positions in evaluation mode
  eval_positions                 num_eval_positions*2 (x, y in pixels)
A wrong or too short address is the caller's error and is not detected.

Outputs and derivative records are accumulated, never cleared. With no samples
(W, H, num_samples_x or num_samples_y zero) nothing is rendered.

RuntimeError before any work for: negative sizes or counts; more than 2^31 - 1 samples;
non-finite background_image, d_render_image, d_render_sdf or eval_positions;
evaluation mode with render_image or d_render_image; and, for colours, a filter radius
that is not positive, whose weights do not fit single precision, or that is too small
for the sample spacing: with n strata per pixel along an axis the radius must reach
1/(2n) for odd n and 1/n for even n (prefiltered: 0 for odd n, 1/(2n) for even n), at
least that for the box filter and more than that for the others, whose weight vanishes
at the edge of the support; otherwise some pixel may get no filter weight. RuntimeError
after the passes when a pixel still got no filter weight, more layers cover one sample
than compositing holds (256, prefiltered 64; with opacity layers three compositing steps
per layer, one for it and two for each opacity layer opened at the point), or a result
or derivative is not finite;
outputs may then be partly written.

The interpreter lock is released while the passes run; calls from several threads take
turns. Ctrl-C (any signal whose handler raises) stops the call within about 50 ms plus
the running blocks and raises that exception (KeyboardInterrupt); outputs and derivative
records are then partly accumulated, and the module stays usable.)doc";

// render() with the interpreter lock released; signals are checked while it runs.
void render_without_interpreter_lock(std::shared_ptr<Scene> scene, ptr<float> background_image,
                                     ptr<float> render_image, ptr<float> render_sdf, int width, int height,
                                     int num_samples_x, int num_samples_y, std::uint64_t seed,
                                     ptr<float> d_background_image, ptr<float> d_render_image,
                                     ptr<float> d_render_sdf, ptr<float> d_translation, bool use_prefiltering,
                                     ptr<float> eval_positions, int num_eval_positions,
                                     RenderCoverage coverage) {
    if (!scene) {
        throw py::type_error("render: scene is None, expected a Scene");
    }
    // Set by the poll when a signal handler raised (KeyboardInterrupt for Ctrl-C); the
    // exception then stays pending in this thread's interpreter state until re-raised.
    bool interrupted = false;
    {
        // Counted before the lock is released, so that no set_parameters can slip in
        // between; released after it is taken back.
        const RenderInProgress reading(*scene);
        py::gil_scoped_release release;
        ScopedCancelPoll poll([&interrupted] {
            py::gil_scoped_acquire acquire;
            interrupted = PyErr_CheckSignals() != 0;
            return interrupted;
        });
        try {
            render(scene, background_image, render_image, render_sdf, width, height, num_samples_x,
                   num_samples_y, seed, d_background_image, d_render_image, d_render_sdf, d_translation,
                   use_prefiltering, eval_positions, num_eval_positions, coverage);
        } catch (...) {
            // After an interrupt the pending exception wins over whatever stopped the call.
            if (!interrupted) {
                throw;
            }
        }
    }
    if (interrupted) {
        throw py::error_already_set();
    }
}

}  // namespace

void register_scene(py::module_& m) {
    // A plain value record: the Scene copies the list it is given.
    py::class_<OpacityLayer>(m, "OpacityLayer")
        .def(py::init<int, int, float>(), py::arg("first_group"), py::arg("num_groups"), py::arg("opacity"))
        .def_readwrite("first_group", &OpacityLayer::first_group)
        .def_readwrite("num_groups", &OpacityLayer::num_groups)
        .def_readwrite("opacity", &OpacityLayer::opacity);

    py::class_<Scene, std::shared_ptr<Scene>>(m, "Scene")
        // None entries arrive as null pointers, which Scene construction refuses by index.
        .def(py::init([](int canvas_width, int canvas_height, const std::vector<const Shape*>& shape_list,
                         const std::vector<const ShapeGroup*>& shape_group_list, const Filter& filter, bool use_gpu,
                         int gpu_index, const std::vector<OpacityLayer>& opacity_layers) {
                 return std::make_shared<Scene>(canvas_width, canvas_height, shape_list, shape_group_list, filter,
                                                use_gpu, gpu_index, opacity_layers);
             }),
             // The seven original arguments stay positional-only; opacity_layers may be named.
             py::arg("canvas_width"), py::arg("canvas_height"), py::arg("shape_list"), py::arg("shape_group_list"),
             py::arg("filter"), py::arg("use_gpu"), py::arg("gpu_index"), py::pos_only(),
             py::arg("opacity_layers") = std::vector<OpacityLayer>{})
        .def_readonly("num_shapes", &Scene::num_shapes)
        .def_readonly("num_shape_groups", &Scene::num_shape_groups)
        .def_readonly("num_opacity_layers", &Scene::num_opacity_layers)
        // A copy: the opacity derivative accumulated so far.
        .def("get_d_opacity_layer",
             [](const Scene& scene, int layer_id) {
                 require_index(layer_id, scene.num_opacity_layers, "get_d_opacity_layer", "layer_id");
                 return scene.get_d_opacity_layer(layer_id);
             })
        // The returned records point into the scene's buffer, so each keeps the scene alive.
        .def(
            "get_d_shape",
            [](const Scene& scene, int shape_id) {
                require_index(shape_id, scene.num_shapes, "get_d_shape", "shape_id");
                return scene.get_d_shape(shape_id);
            },
            py::keep_alive<0, 1>())
        .def(
            "get_d_shape_group",
            [](const Scene& scene, int group_id) {
                require_index(group_id, scene.num_shape_groups, "get_d_shape_group", "group_id");
                return scene.get_d_shape_group(group_id);
            },
            py::keep_alive<0, 1>())
        // An empty scene owns no buffer, not even the filter derivative; nothing has a
        // derivative there.
        .def("get_d_filter_radius",
             [](const Scene& scene) { return scene.d_filter != nullptr ? scene.get_d_filter_radius() : 0.f; })
        .def_property_readonly("num_parameters", &scene_parameter_count)
        .def(
            "get_parameters",
            [](const Scene& scene) {
                FloatArray out = new_float_array(scene_parameter_count(scene));
                read_scene_parameters(scene, out.mutable_data());
                return out;
            },
            parameters_doc)
        .def("get_derivatives",
             [](const Scene& scene) {
                 FloatArray out = new_float_array(scene_parameter_count(scene));
                 read_scene_derivatives(scene, out.mutable_data());
                 return out;
             })
        .def("set_parameters", &set_parameters, py::arg("values"))
        .def("clear_derivatives", [](Scene& scene) {
            if (scene.renders_in_progress.load() != 0) {
                throw std::runtime_error("Scene.clear_derivatives(): the scene is being rendered by another thread");
            }
            clear_scene_derivatives(scene);
        });

    py::enum_<RenderCoverage>(m, "Coverage")
        .value("sampled", RenderCoverage::Sampled)
        .value("exact", RenderCoverage::Exact);
    // The sixteen original arguments stay positional-only; coverage may also be named.
    m.def("render", &render_without_interpreter_lock, render_doc, py::arg("scene"), py::arg("background_image"),
          py::arg("render_image"), py::arg("render_sdf"), py::arg("width"), py::arg("height"),
          py::arg("num_samples_x"), py::arg("num_samples_y"), py::arg("seed"), py::arg("d_background_image"),
          py::arg("d_render_image"), py::arg("d_render_sdf"), py::arg("d_translation"), py::arg("use_prefiltering"),
          py::arg("eval_positions"), py::arg("num_eval_positions"), py::pos_only(),
          py::arg("coverage") = RenderCoverage::Sampled);
}
