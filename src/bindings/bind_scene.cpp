// Python class Scene and the module function render.
//
// A Scene is held by std::shared_ptr so that render can share ownership for the length
// of a call. Neither binding releases the interpreter lock: render's worker threads
// never touch Python objects, and keeping the lock serialises render calls, which the
// worker pool relies on (one submitting thread at a time).
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "shading/filter.h"
#include "engine/pelmora.h"
#include "scene/scene.h"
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

}  // namespace

void register_scene(py::module_& m) {

    py::class_<Scene, std::shared_ptr<Scene>>(m, "Scene")
        // None entries arrive as null pointers, which Scene construction refuses by index.
        .def(py::init([](int canvas_width, int canvas_height, const std::vector<const Shape*>& shape_list,
                         const std::vector<const ShapeGroup*>& shape_group_list, const Filter& filter, bool use_gpu,
                         int gpu_index) {
            return std::make_shared<Scene>(canvas_width, canvas_height, shape_list, shape_group_list, filter,
                                           use_gpu, gpu_index);
        }))
        .def_readonly("num_shapes", &Scene::num_shapes)
        .def_readonly("num_shape_groups", &Scene::num_shape_groups)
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
             [](const Scene& scene) { return scene.d_filter != nullptr ? scene.get_d_filter_radius() : 0.f; });

    py::enum_<RenderCoverage>(m, "Coverage")
        .value("sampled", RenderCoverage::Sampled)
        .value("exact", RenderCoverage::Exact);

    m.def("render", [](std::shared_ptr<Scene> scene, ptr<float> background_image, ptr<float> render_image,
                       ptr<float> render_sdf, int width, int height, int num_samples_x, int num_samples_y,
                       std::uint64_t seed, ptr<float> d_background_image, ptr<float> d_render_image,
                       ptr<float> d_render_sdf, ptr<float> d_translation, bool use_prefiltering,
                       ptr<float> eval_positions, int num_eval_positions, RenderCoverage coverage) {
        if (!scene) {
            throw py::type_error("render: scene is None, expected a Scene");
        }
        render(std::move(scene), background_image, render_image, render_sdf, width, height, num_samples_x,
               num_samples_y, seed, d_background_image, d_render_image, d_render_sdf, d_translation,
               use_prefiltering, eval_positions, num_eval_positions, coverage);
    },
    // The sixteen original arguments stay positional-only; coverage may also be named.
    py::arg("scene"), py::arg("background_image"), py::arg("render_image"), py::arg("render_sdf"),
    py::arg("width"), py::arg("height"), py::arg("num_samples_x"), py::arg("num_samples_y"), py::arg("seed"),
    py::arg("d_background_image"), py::arg("d_render_image"), py::arg("d_render_sdf"), py::arg("d_translation"),
    py::arg("use_prefiltering"), py::arg("eval_positions"), py::arg("num_eval_positions"), py::pos_only(),
    py::arg("coverage") = RenderCoverage::Sampled);
}
