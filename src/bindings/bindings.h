#pragma once
// The Python module is assembled from one registration function per area, each in its
// own translation unit. module.cpp calls them in the order the classes must appear in
// the module: a class has to be registered before any signature that mentions it.
#include <pybind11/pybind11.h>

// bind_records.cpp
void register_handles(pybind11::module_& m);    // void_ptr, float_ptr, int_ptr
void register_vectors(pybind11::module_& m);    // Vector2f, Vector3f, Vector4f
void register_geometry(pybind11::module_& m);   // ShapeType, Circle, Ellipse, Path, Rect
void register_paints(pybind11::module_& m);     // ColorType, Constant, LinearGradient, RadialGradient
void register_shapes(pybind11::module_& m);     // Shape, ShapeGroup
void register_filter(pybind11::module_& m);     // FilterType, Filter

// bind_scene.cpp
void register_scene(pybind11::module_& m);      // Scene, render
