// Python classes for the address handles, vectors and the shape, paint, group and
// filter records.
//
// Conventions shared by every class here:
// - Arguments are positional only (no py::arg names, or py::pos_only where trailing
//   arguments have defaults, so keywords are rejected) and every function has exactly
//   one signature.
// - Properties of record fields are read-only, and class-typed fields are returned as
//   references into the record (pybind11's reference_internal for def_readonly), so
//   `circle.center.x = 3.0` edits the circle and the vector keeps the circle alive.
// - Records are held by value inside their Python objects; `get_ptr()` hands out the
//   address of that value, which is what Shape and ShapeGroup point to.
// - Lifetimes follow the addresses (pybind11 keep_alive), so that natural Python such as
//   `Shape(t, Circle(...).get_ptr(), w)` cannot leave an address of a freed record: the
//   handle from `get_ptr()` keeps its record alive, a Shape keeps its `ptr` handle and a
//   ShapeGroup its two paint handles, and the copies that `as_*()` and the paint
//   accessors return keep their Shape or ShapeGroup alive (for the derivative records of
//   a Scene, whose arrays point into the scene's buffer, that chain ends at the Scene).
//   Handles made from a bare integer address own nothing: the caller keeps that memory.
// - Accessors that dereference a record address (`as_*`, the paint accessors) and
//   `copy_to` refuse null addresses and mismatched kinds with a RuntimeError instead
//   of reading or writing through a bad pointer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/bindings.h"

#include <pybind11/stl.h>
#include "scene/color.h"
#include "shading/filter.h"
#include "core/ptr.h"
#include "scene/shape.h"
#include "core/vector.h"

namespace py = pybind11;

// Addresses arrive as Python ints converted to size_t; the handles promise the full
// unsigned 64-bit range.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "addresses must be 64-bit");

namespace {

// Extra for methods whose result holds an address into (or given by) `self`: the
// result keeps `self` alive.
constexpr py::keep_alive<0, 1> returned_keeps_self{};

const char* shape_type_name(ShapeType type) {
    switch (type) {
        case ShapeType::Circle: return "circle";
        case ShapeType::Ellipse: return "ellipse";
        case ShapeType::Path: return "path";
        case ShapeType::Rect: return "rect";
    }
    return "invalid";
}

const char* color_type_name(ColorType type) {
    switch (type) {
        case ColorType::Constant: return "constant";
        case ColorType::LinearGradient: return "linear_gradient";
        case ColorType::RadialGradient: return "radial_gradient";
        case ColorType::PatchGradient: break;
    }
    return "invalid";
}

void require(bool condition, const std::string& message) {
    if (!condition) {
        throw std::runtime_error(message);
    }
}

// Binds Shape::as_<kind>() behind a check that the shape points to a record of that kind.
template <typename Record, Record (Shape::*accessor)() const>
auto shape_accessor(ShapeType expected, const char* name) {
    return [expected, name](const Shape& shape) {
        const std::string where = std::string("Shape.") + name + "()";
        require(shape.ptr != nullptr, where + ": the shape's record address is null");
        require(shape.type == expected, where + ": the shape's type is " + shape_type_name(shape.type));
        return (shape.*accessor)();
    };
}

// Binds ShapeGroup::<fill|stroke>_color_as_<kind>() behind a check that the group has
// that paint and that it is of that kind.
template <typename Record, Record (ShapeGroup::*accessor)() const>
auto paint_accessor(void* ShapeGroup::*paint, ColorType ShapeGroup::*paint_type, ColorType expected,
                    const char* name) {
    return [paint, paint_type, expected, name](const ShapeGroup& group) {
        const std::string where = std::string("ShapeGroup.") + name + "()";
        require(group.*paint != nullptr, where + ": the group has no such paint (its address is null)");
        require(group.*paint_type == expected,
                where + ": the paint's type is " + color_type_name(group.*paint_type));
        return (group.*accessor)();
    };
}

template <typename T>
py::class_<ptr<T>> bind_handle(py::module_& m, const char* name) {
    return py::class_<ptr<T>>(m, name).def(py::init<std::size_t>());
}

// LinearGradient and RadialGradient share their stop arrays and copy_to.
template <typename Gradient>
void bind_gradient_tail(py::class_<Gradient>& cls, const char* name) {
    cls.def_readonly("num_stops", &Gradient::num_stops)
        .def("get_ptr", &Gradient::get_ptr, returned_keeps_self)
        .def("copy_to", [name](const Gradient& gradient, ptr<float> stop_offsets, ptr<float> stop_colors) {
            if (gradient.num_stops > 0) {
                require(stop_offsets.get() != nullptr && stop_colors.get() != nullptr,
                        std::string(name) + ".copy_to(): destination address is null");
            }
            gradient.copy_to(stop_offsets, stop_colors);
        });
}

}  // namespace

void register_handles(py::module_& m) {
    bind_handle<void>(m, "void_ptr").def("as_size_t", &ptr<void>::as_size_t);
    bind_handle<float>(m, "float_ptr");
    bind_handle<int>(m, "int_ptr");
}

void register_vectors(py::module_& m) {
    py::class_<Vector2f>(m, "Vector2f")
        .def(py::init<float, float>())
        .def_readwrite("x", &Vector2f::x)
        .def_readwrite("y", &Vector2f::y);
    py::class_<Vector3f>(m, "Vector3f")
        .def(py::init<float, float, float>())
        .def_readwrite("x", &Vector3f::x)
        .def_readwrite("y", &Vector3f::y)
        .def_readwrite("z", &Vector3f::z);
    py::class_<Vector4f>(m, "Vector4f")
        .def(py::init<float, float, float, float>())
        .def_readwrite("x", &Vector4f::x)
        .def_readwrite("y", &Vector4f::y)
        .def_readwrite("z", &Vector4f::z)
        .def_readwrite("w", &Vector4f::w);
}

void register_geometry(py::module_& m) {
    py::enum_<ShapeType>(m, "ShapeType")
        .value("circle", ShapeType::Circle)
        .value("ellipse", ShapeType::Ellipse)
        .value("path", ShapeType::Path)
        .value("rect", ShapeType::Rect);

    py::class_<Circle>(m, "Circle")
        .def(py::init<float, Vector2f>())
        .def_readonly("radius", &Circle::radius)
        .def_readonly("center", &Circle::center)
        .def("get_ptr", &Circle::get_ptr, returned_keeps_self);

    py::class_<Ellipse>(m, "Ellipse")
        .def(py::init<Vector2f, Vector2f>())
        .def_readonly("radius", &Ellipse::radius)
        .def_readonly("center", &Ellipse::center)
        .def("get_ptr", &Ellipse::get_ptr, returned_keeps_self);

    py::class_<Path>(m, "Path")
        .def(py::init<ptr<int>, ptr<float>, ptr<float>, int, int, bool, bool>())
        .def_readonly("num_points", &Path::num_points)
        .def("get_ptr", &Path::get_ptr, returned_keeps_self)
        .def("has_thickness", &Path::has_thickness)
        .def("copy_to", [](const Path& path, ptr<float> points, ptr<float> thickness) {
            if (path.num_points > 0) {
                require(points.get() != nullptr, "Path.copy_to(): points destination address is null");
                require(!path.has_thickness() || thickness.get() != nullptr,
                        "Path.copy_to(): the path has a thickness array but the thickness destination "
                        "address is null");
            }
            path.copy_to(points, thickness);
        });

    py::class_<Rect>(m, "Rect")
        .def(py::init<Vector2f, Vector2f>())
        .def_readonly("p_min", &Rect::p_min)
        .def_readonly("p_max", &Rect::p_max)
        .def("get_ptr", &Rect::get_ptr, returned_keeps_self);
}

void register_paints(py::module_& m) {
    // PatchGradient has no record type, so it is not offered.
    py::enum_<ColorType>(m, "ColorType")
        .value("constant", ColorType::Constant)
        .value("linear_gradient", ColorType::LinearGradient)
        .value("radial_gradient", ColorType::RadialGradient);

    py::class_<Constant>(m, "Constant")
        .def(py::init<Vector4f>())
        .def_readonly("color", &Constant::color)
        .def("get_ptr", &Constant::get_ptr, returned_keeps_self);

    py::enum_<SpreadMethod>(m, "SpreadMethod")
        .value("pad", SpreadMethod::Pad)
        .value("reflect", SpreadMethod::Reflect)
        .value("repeat", SpreadMethod::Repeat);

    py::class_<LinearGradient> linear(m, "LinearGradient");
    linear.def(py::init<Vector2f, Vector2f, int, ptr<float>, ptr<float>, SpreadMethod>(), py::arg("begin"),
               py::arg("end"), py::arg("num_stops"), py::arg("stop_offsets"), py::arg("stop_colors"),
               py::arg("spread") = SpreadMethod::Pad, py::pos_only())
        .def_readonly("begin", &LinearGradient::begin)
        .def_readonly("end", &LinearGradient::end)
        .def_readonly("spread", &LinearGradient::spread);
    bind_gradient_tail(linear, "LinearGradient");

    py::class_<RadialGradient> radial(m, "RadialGradient");
    radial
        .def(py::init([](Vector2f center, Vector2f radius, int num_stops, ptr<float> stop_offsets,
                         ptr<float> stop_colors, Vector2f focal_offset, float focal_radius,
                         std::array<float, 4> transform, SpreadMethod spread) {
                 return RadialGradient(center, radius, num_stops, stop_offsets, stop_colors,
                                       focal_offset, focal_radius, transform.data(), spread);
             }),
             py::arg("center"), py::arg("radius"), py::arg("num_stops"), py::arg("stop_offsets"),
             py::arg("stop_colors"), py::arg("focal_offset") = Vector2f(0.f, 0.f), py::arg("focal_radius") = 0.f,
             py::arg("transform") = std::array<float, 4>{1.f, 0.f, 0.f, 1.f},
             py::arg("spread") = SpreadMethod::Pad, py::pos_only())
        .def_readonly("center", &RadialGradient::center)
        .def_readonly("radius", &RadialGradient::radius)
        .def_readonly("focal_offset", &RadialGradient::focal_offset)
        .def_readonly("focal_radius", &RadialGradient::focal_radius)
        .def_property_readonly("transform",
                               [](const RadialGradient& g) {
                                   return std::array<float, 4>{g.transform[0], g.transform[1], g.transform[2],
                                                               g.transform[3]};
                               })
        .def_readonly("spread", &RadialGradient::spread);
    bind_gradient_tail(radial, "RadialGradient");
}

void register_shapes(py::module_& m) {
    py::class_<Shape>(m, "Shape")
        // The shape keeps its record handle (argument 3) alive.
        .def(py::init<ShapeType, ptr<void>, float>(), py::keep_alive<1, 3>())
        .def_readonly("type", &Shape::type)
        .def_readonly("stroke_width", &Shape::stroke_width)
        .def("as_circle", shape_accessor<Circle, &Shape::as_circle>(ShapeType::Circle, "as_circle"),
             returned_keeps_self)
        .def("as_ellipse", shape_accessor<Ellipse, &Shape::as_ellipse>(ShapeType::Ellipse, "as_ellipse"),
             returned_keeps_self)
        .def("as_path", shape_accessor<Path, &Shape::as_path>(ShapeType::Path, "as_path"), returned_keeps_self)
        .def("as_rect", shape_accessor<Rect, &Shape::as_rect>(ShapeType::Rect, "as_rect"), returned_keeps_self);

    py::enum_<StrokeCap>(m, "StrokeCap")
        .value("butt", StrokeCap::Butt)
        .value("round", StrokeCap::Round)
        .value("square", StrokeCap::Square);
    py::enum_<StrokeJoin>(m, "StrokeJoin")
        .value("miter", StrokeJoin::Miter)
        .value("round", StrokeJoin::Round)
        .value("bevel", StrokeJoin::Bevel);

    constexpr auto fill = &ShapeGroup::fill_color;
    constexpr auto fill_type = &ShapeGroup::fill_color_type;
    constexpr auto stroke = &ShapeGroup::stroke_color;
    constexpr auto stroke_type = &ShapeGroup::stroke_color_type;
    py::class_<ShapeGroup>(m, "ShapeGroup")
        .def(py::init([](ptr<int> shape_ids, int num_shapes, ColorType fill_color_type, ptr<void> fill_color,
                         ColorType stroke_color_type, ptr<void> stroke_color, bool use_even_odd_rule,
                         ptr<float> shape_to_canvas, StrokeCap stroke_cap, StrokeJoin stroke_join,
                         float miter_limit, int32_t clip_group_id) {
            // The constructor reads nine floats from this address right away.
            require(shape_to_canvas.get() != nullptr, "ShapeGroup: shape_to_canvas address is null");
            return ShapeGroup(shape_ids, num_shapes, fill_color_type, fill_color, stroke_color_type, stroke_color,
                              use_even_odd_rule, shape_to_canvas, stroke_cap, stroke_join, miter_limit,
                              clip_group_id);
        }),
             py::arg("shape_ids"), py::arg("num_shapes"), py::arg("fill_color_type"), py::arg("fill_color"),
             py::arg("stroke_color_type"), py::arg("stroke_color"), py::arg("use_even_odd_rule"),
             py::arg("shape_to_canvas"), py::arg("stroke_cap") = StrokeCap::Round,
             py::arg("stroke_join") = StrokeJoin::Round, py::arg("miter_limit") = 4.f,
             py::arg("clip_group_id") = -1,
             // The group keeps its fill (argument 5) and stroke (argument 7) handles alive.
             py::keep_alive<1, 5>(), py::keep_alive<1, 7>())
        .def_readonly("stroke_cap", &ShapeGroup::stroke_cap)
        .def_readonly("stroke_join", &ShapeGroup::stroke_join)
        .def_readonly("miter_limit", &ShapeGroup::miter_limit)
        .def_readonly("clip_group_id", &ShapeGroup::clip_group_id)
        .def_readonly("fill_color_type", &ShapeGroup::fill_color_type)
        .def_readonly("stroke_color_type", &ShapeGroup::stroke_color_type)
        .def("fill_color_as_constant",
             paint_accessor<Constant, &ShapeGroup::fill_color_as_constant>(fill, fill_type, ColorType::Constant,
                                                                           "fill_color_as_constant"),
             returned_keeps_self)
        .def("fill_color_as_linear_gradient",
             paint_accessor<LinearGradient, &ShapeGroup::fill_color_as_linear_gradient>(
                 fill, fill_type, ColorType::LinearGradient, "fill_color_as_linear_gradient"),
             returned_keeps_self)
        .def("fill_color_as_radial_gradient",
             paint_accessor<RadialGradient, &ShapeGroup::fill_color_as_radial_gradient>(
                 fill, fill_type, ColorType::RadialGradient, "fill_color_as_radial_gradient"),
             returned_keeps_self)
        .def("stroke_color_as_constant",
             paint_accessor<Constant, &ShapeGroup::stroke_color_as_constant>(
                 stroke, stroke_type, ColorType::Constant, "stroke_color_as_constant"),
             returned_keeps_self)
        .def("stroke_color_as_linear_gradient",
             paint_accessor<LinearGradient, &ShapeGroup::stroke_color_as_linear_gradient>(
                 stroke, stroke_type, ColorType::LinearGradient, "stroke_color_as_linear_gradient"),
             returned_keeps_self)
        .def("stroke_color_as_radial_gradient",
             paint_accessor<RadialGradient, &ShapeGroup::stroke_color_as_radial_gradient>(
                 stroke, stroke_type, ColorType::RadialGradient, "stroke_color_as_radial_gradient"),
             returned_keeps_self)
        .def("has_fill_color", &ShapeGroup::has_fill_color)
        .def("has_stroke_color", &ShapeGroup::has_stroke_color)
        .def("copy_to", [](const ShapeGroup& group, ptr<float> shape_to_canvas) {
            require(shape_to_canvas.get() != nullptr, "ShapeGroup.copy_to(): destination address is null");
            group.copy_to(shape_to_canvas);
        });
}

void register_filter(py::module_& m) {
    py::enum_<FilterType>(m, "FilterType")
        .value("box", FilterType::Box)
        .value("tent", FilterType::Tent)
        .value("parabolic", FilterType::RadialParabolic)
        .value("hann", FilterType::Hann);

    py::class_<Filter>(m, "Filter").def(py::init<FilterType, float>());
}
