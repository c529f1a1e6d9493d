/*
 * Moves a scene's parameter values and derivatives between its records and a flat float array. One
 * traversal, visit_parameters, hands a callback each value with its derivative twin, and counting,
 * reading, writing and clearing differ only in the callback, so they share one order. An update
 * saves the current values, writes the new ones in place, derives the group inverses and runs the
 * checks. It then either puts the old values back and rethrows, or rebuilds lengths, sampling
 * tables and boxes and zeroes the derivatives.
 */
#include "scene/scene_parameters.h"

#include <cstring>
#include <exception>
#include <vector>

#include "core/invariant.h"

namespace {

// Calls visit(value, derivative) for every parameter float of the scene, in the
// order the header documents; both references point into the scene's buffer.
template <typename Visit>
void visit_vector(Vector2f& v, Vector2f& d, Visit& visit) {
    visit(v.x, d.x);
    visit(v.y, d.y);
}

// n counts floats, not points or stops: callers multiply by the floats per element first. With n =
// 0 neither pointer is read.
template <typename Visit>
void visit_floats(float* v, float* d, size_t n, Visit& visit) {
    for (size_t k = 0; k < n; k++) {
        visit(v[k], d[k]);
    }
}

// The count comes from the value record alone, so the twin's arrays must be at least as long.
// Three stops give 3 offsets and then 12 color floats.
template <typename GradientT, typename Visit>
void visit_stops(GradientT& g, GradientT& d, Visit& visit) {
    const size_t n = static_cast<size_t>(g.num_stops);
    visit_floats(g.stop_offsets, d.stop_offsets, n, visit);
    visit_floats(g.stop_colors, d.stop_colors, 4 * n, visit);
}

// Both untyped pointers are cast according to the one type, so the twin must be the same kind of
// paint as the value.
template <typename Visit>
void visit_paint(ColorType type, void* paint, void* d_paint, Visit& visit) {
    switch (type) {
        case ColorType::Constant: {
            Vector4f& c = static_cast<Constant*>(paint)->color;
            Vector4f& dc = static_cast<Constant*>(d_paint)->color;
            visit(c.x, dc.x);
            visit(c.y, dc.y);
            visit(c.z, dc.z);
            visit(c.w, dc.w);
            return;
        }
        case ColorType::LinearGradient: {
            auto& g = *static_cast<LinearGradient*>(paint);
            auto& d = *static_cast<LinearGradient*>(d_paint);
            visit_vector(g.begin, d.begin, visit);
            visit_vector(g.end, d.end, visit);
            visit_stops(g, d, visit);
            return;
        }
        case ColorType::RadialGradient: {
            auto& g = *static_cast<RadialGradient*>(paint);
            auto& d = *static_cast<RadialGradient*>(d_paint);
            visit_vector(g.center, d.center, visit);
            visit_vector(g.radius, d.radius, visit);
            visit_vector(g.focal_offset, d.focal_offset, visit);
            visit(g.focal_radius, d.focal_radius);
            visit_floats(g.transform, d.transform, 4, visit);
            visit_stops(g, d, visit);
            return;
        }
        default:
            PELMORA_ASSERT(false);
    }
}

// The const on the scene does not reach through its pointers, which lets readers and writers share
// this walk. Which floats are visited depends only on types, counts and null pointers, and
// callbacks change none of these, so an index means the same float in each call. A circle in one
// group with a constant fill, no stroke paint and no layers gives 4 + 9 + 4 = 17 floats.
template <typename Visit>
void visit_parameters(const Scene& scene, Visit&& visit) {
    for (int i = 0; i < scene.num_shapes; i++) {
        Shape& shape = scene.shapes[i];
        Shape& d_shape = scene.d_shapes[i];
        // Visited even when no group strokes the shape or a path has its own thickness, so the
        // layout does not depend on either.
        visit(shape.stroke_width, d_shape.stroke_width);
        switch (shape.type) {
            case ShapeType::Circle: {
                auto& c = *static_cast<Circle*>(shape.ptr);
                auto& d = *static_cast<Circle*>(d_shape.ptr);
                visit(c.radius, d.radius);
                visit_vector(c.center, d.center, visit);
                break;
            }
            case ShapeType::Ellipse: {
                auto& e = *static_cast<Ellipse*>(shape.ptr);
                auto& d = *static_cast<Ellipse*>(d_shape.ptr);
                visit_vector(e.radius, d.radius, visit);
                visit_vector(e.center, d.center, visit);
                break;
            }
            case ShapeType::Rect: {
                auto& r = *static_cast<Rect*>(shape.ptr);
                auto& d = *static_cast<Rect*>(d_shape.ptr);
                visit_vector(r.p_min, d.p_min, visit);
                visit_vector(r.p_max, d.p_max, visit);
                break;
            }
            case ShapeType::Path: {
                auto& p = *static_cast<Path*>(shape.ptr);
                auto& d = *static_cast<Path*>(d_shape.ptr);
                const size_t n = static_cast<size_t>(p.num_points);
                visit_floats(p.points, d.points, 2 * n, visit);
                // Only the value record is tested: the twin needs a thickness array whenever this
                // one exists.
                if (p.thickness != nullptr) {
                    visit_floats(p.thickness, d.thickness, n, visit);
                }
                break;
            }
            default:
                PELMORA_ASSERT(false);
        }
    }
    for (int g = 0; g < scene.num_shape_groups; g++) {
        ShapeGroup& group = scene.shape_groups[g];
        ShapeGroup& d_group = scene.d_shape_groups[g];
        // Relies on the nine matrix floats being contiguous. canvas_to_shape is not visited
        // because it is derived.
        visit_floats(&group.shape_to_canvas.data[0][0], &d_group.shape_to_canvas.data[0][0], 9, visit);
        if (group.fill_color != nullptr) {
            visit_paint(group.fill_color_type, group.fill_color, d_group.fill_color, visit);
        }
        if (group.stroke_color != nullptr) {
            visit_paint(group.stroke_color_type, group.stroke_color, d_group.stroke_color, visit);
        }
    }
    for (int l = 0; l < scene.num_opacity_layers; l++) {
        visit(scene.opacity_layers[l].opacity, scene.d_opacity_layers[l].opacity);
    }
}

// Serves both the update and its rollback; values must hold scene_parameter_count floats.
void write_parameters(Scene& scene, const float* values) {
    size_t k = 0;
    visit_parameters(scene, [&](float& value, float&) { value = values[k++]; });
    // The inverse is derived from the matrix exactly as the record's constructor does.
    for (int g = 0; g < scene.num_shape_groups; g++) {
        ShapeGroup& group = scene.shape_groups[g];
        group.canvas_to_shape = inverse(group.shape_to_canvas);
    }
}

// The constructor's checks of everything the values decide, run on the scene's own
// records; the structure was checked when the scene was built and is re-read only
// because the checks are written for whole records.
void validate_parameters(const Scene& scene, const std::vector<const Shape*>& shapes,
                         const std::vector<const ShapeGroup*>& groups) {
    // Must come before the length computation, which asserts on shape types and segment kinds and
    // indexes the points that this call bounds.
    validate_scene_input(shapes, groups);
    const std::vector<OpacityLayer> layers(scene.opacity_layers, scene.opacity_layers + scene.num_opacity_layers);
    validate_opacity_layers(layers, scene.num_shape_groups);
    const std::vector<float> lengths = compute_shape_length(shapes);
    // Finite lengths can still add up to infinity: two circles of radius 3e37 measure about 1.9e38
    // each, and their sum exceeds the float range.
    check_total_boundary_length(total_boundary_length(shapes, groups, lengths));
}

}  // namespace

size_t scene_parameter_count(const Scene& scene) {
    size_t count = 0;
    visit_parameters(scene, [&](float&, float&) { count++; });
    return count;
}

// The caller provides room for scene_parameter_count floats; nothing here checks it.
void read_scene_parameters(const Scene& scene, float* out) {
    size_t k = 0;
    visit_parameters(scene, [&](float& value, float&) { out[k++] = value; });
}

void read_scene_derivatives(const Scene& scene, float* out) {
    size_t k = 0;
    visit_parameters(scene, [&](float&, float& derivative) { out[k++] = derivative; });
}

void clear_scene_derivatives(Scene& scene) {
    visit_parameters(scene, [](float&, float& derivative) { derivative = 0.f; });
    // The filter radius is not part of the flat array, so the traversal above does not reach its
    // derivative.
    if (scene.d_filter != nullptr) {
        scene.d_filter->radius = 0.f;
    }
}

void update_scene_parameters(Scene& scene, const float* values) {
    // Without this return an empty scene would be refused, since its total boundary length is 0.
    if (scene.num_shapes == 0) {
        return;  // the empty scene has no parameters
    }
    // Saved before the first write, as the rollback has no other source for the old values.
    std::vector<float> previous(scene_parameter_count(scene));
    read_scene_parameters(scene, previous.data());
    std::vector<const Shape*> shapes(size_t(scene.num_shapes));
    for (int i = 0; i < scene.num_shapes; i++) {
        // These point at the scene's own records, so the checks and builders below see the new
        // values without new lists.
        shapes[size_t(i)] = &scene.shapes[i];
    }
    std::vector<const ShapeGroup*> groups(size_t(scene.num_shape_groups));
    for (int g = 0; g < scene.num_shape_groups; g++) {
        groups[size_t(g)] = &scene.shape_groups[g];
    }
    write_parameters(scene, values);
    // The rollback covers whatever is thrown, including a failed allocation inside the checks.
    try {
        validate_parameters(scene, shapes, groups);
    } catch (...) {
        // Only parameter values (and the inverses derived from them) were written:
        // putting the old ones back restores the scene bit for bit.
        write_parameters(scene, previous.data());
        throw;
    }
    // The checks discard their own lengths, so they are computed again for the scene and both
    // table builders.
    const std::vector<float> lengths = compute_shape_length(shapes);
    std::memcpy(scene.shapes_length, lengths.data(), sizeof(float) * lengths.size());
    build_shape_cdfs(scene, shapes, groups, lengths);
    build_path_cdfs(scene, shapes, lengths);
    compute_bounding_boxes(scene, shapes, groups);
    // The derivatives accumulated so far belong to the replaced values. A refused update does not
    // get here and keeps them.
    clear_scene_derivatives(scene);
}
