// Outline lengths and the two levels of boundary sampling distributions: a
// (group, shape) pair in proportion to the shape's outline length, then, for a
// path, a segment in proportion to its length. Lengths are measured in each
// shape's own space, before the group transform.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/invariant.h"
#include "scene/scene.h"

namespace {

// Polygonal estimate of a segment's length: one chord for a line, two through the
// midpoint for a quadratic, three through the thirds for a cubic. Cheap (one square
// root per chord, no iteration) and exact for straight segments.
float segment_length(const Path& path, int point_id, int kind) {
    switch (kind) {
        case 0: {
            PELMORA_ASSERT(point_id < path.num_points);
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, (point_id + 1) % path.num_points);
            return distance(p0, p1);
        }
        case 1: {
            PELMORA_ASSERT(point_id + 1 < path.num_points);
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, (point_id + 2) % path.num_points);
            const Vector2f m = 0.5f * p1 + 0.25f * p0 + 0.25f * p2;  // curve point at t = 1/2
            return length(p0 - m) + length(m - p2);
        }
        case 2: {
            PELMORA_ASSERT(point_id + 2 < path.num_points);
            const Vector2f p0 = path_point(path, point_id);
            const Vector2f p1 = path_point(path, point_id + 1);
            const Vector2f p2 = path_point(path, point_id + 2);
            const Vector2f p3 = path_point(path, (point_id + 3) % path.num_points);
            // Bernstein weights at t = 1/3 and t = 2/3, rounded to float.
            const Vector2f v = 0.29629624f * p0 + 0.44444439f * p1 + 0.22222221f * p2 + 0.037037041f * p3;
            const Vector2f m = 0.03703703f * p0 + 0.22222219f * p1 + 0.44444442f * p2 + 0.29629633f * p3;
            return length(p0 - v) + length(v - m) + length(m - p3);
        }
        default:
            PELMORA_ASSERT(false);
    }
    return 0.f;
}

float path_length(const Path& path) {
    float total = 0.f;
    int point_id = 0;
    for (int s = 0; s < path.num_base_points; s++) {
        const int kind = path.num_control_points[s];
        const float segment = segment_length(path, point_id, kind);
        total += segment;
        point_id += 1 + kind;
    }
    return total;
}

// Ramanujan's first approximation of the ellipse perimeter; the subtraction of
// nearly equal terms is done in double to keep the thin-ellipse case accurate.
float ellipse_length(const Ellipse& ellipse) {
    const float a = ellipse.radius.x;
    const float b = ellipse.radius.y;
    const float t0 = 3.f * a + b;
    const float t1 = a + 3.f * b;
    const float product = t0 * t1;
    const float sum = 3.f * (a + b);
    const double pi = static_cast<double>(3.1415927f);
    return static_cast<float>((static_cast<double>(sum) - std::sqrt(static_cast<double>(product))) * pi);
}

// Length of the circle bounding the stroke of a shape shrunk to a point: the largest
// stroke radius of the shape (a path's largest thickness when it has one). An ellipse
// with both radii 0 keeps 0: its sampler has no direction to offer at such a point
// (every sample would be rejected), and its radii have no derivative there.
float stroke_outline_length(const Shape& shape) {
    if (shape.type == ShapeType::Ellipse) {
        return 0.f;
    }
    float radius = std::fabs(shape.stroke_width);
    if (shape.type == ShapeType::Path) {
        const Path& path = *static_cast<const Path*>(shape.ptr);
        if (path.thickness != nullptr) {
            radius = 0.f;
            for (int i = 0; i < path.num_points; i++) {
                radius = std::fmax(radius, std::fabs(path.thickness[i]));
            }
        }
    }
    return 6.2831855f * radius;
}

[[noreturn]] void throw_total_length_error(const char* format, float total) {
    char message[256];
    std::snprintf(message, sizeof(message), format, static_cast<double>(total));
    throw std::runtime_error(message);
}

}  // namespace

std::vector<float> compute_shape_length(const std::vector<const Shape*>& shape_list) {
    std::vector<float> lengths;
    lengths.reserve(shape_list.size());
    for (size_t i = 0; i < shape_list.size(); i++) {
        const Shape& shape = *shape_list[i];
        float length_i = 0.f;
        switch (shape.type) {
            case ShapeType::Circle:
                length_i = 6.2831855f * static_cast<const Circle*>(shape.ptr)->radius;
                break;
            case ShapeType::Ellipse:
                length_i = ellipse_length(*static_cast<const Ellipse*>(shape.ptr));
                break;
            case ShapeType::Path:
                length_i = path_length(*static_cast<const Path*>(shape.ptr));
                break;
            case ShapeType::Rect: {
                const Rect& r = *static_cast<const Rect*>(shape.ptr);
                length_i = 2.f * (((r.p_max.x - r.p_min.x) + r.p_max.y) - r.p_min.y);
                break;
            }
            default:
                PELMORA_ASSERT(false);
        }
        // Finite inputs can still overflow (a radius of 1e38).
        if (!std::isfinite(length_i)) {
            throw std::runtime_error("shape " + std::to_string(i) + ": outline length is not finite (" +
                                     std::to_string(length_i) + ")");
        }
        lengths.push_back(length_i);
    }
    return lengths;
}

namespace {

// The boundary length one (group, shape) pair is sampled in proportion to.
float sampled_shape_length(const std::vector<const Shape*>& shape_list, const ShapeGroup& group, int shape_id,
                           const std::vector<float>& shape_length_list) {
    const float shape_length = shape_length_list[size_t(shape_id)];
    // A stroked outline of zero length (a circle of radius 0, a path whose points
    // coincide) is still drawn, as a disc of the stroke radius: it is sampled by that
    // disc's circle.
    if (shape_length == 0.f && group.has_stroke_color()) {
        return stroke_outline_length(*shape_list[size_t(shape_id)]);
    }
    return shape_length;
}

}  // namespace

float total_boundary_length(const std::vector<const Shape*>& shape_list,
                            const std::vector<const ShapeGroup*>& shape_group_list,
                            const std::vector<float>& shape_length_list) {
    // Summed in the order build_shape_cdfs accumulates its table, so that the two agree.
    float total = 0.f;
    bool first = true;
    for (const ShapeGroup* group : shape_group_list) {
        for (int j = 0; j < group->num_shapes; j++) {
            const float length = sampled_shape_length(shape_list, *group, group->shape_ids[j], shape_length_list);
            total = first ? length : total + length;
            first = false;
        }
    }
    return total;
}

void check_total_boundary_length(float total) {
    if (total <= 0.f) {
        throw_total_length_error(
            "The total length of the shape boundaries in the scene is equal or less than 0. Length = %f", total);
    }
    if (!std::isfinite(total)) {
        throw_total_length_error("The total length of the shape boundaries in the scene is not a number. Length = %f",
                                 total);
    }
}

void build_shape_cdfs(Scene& scene, const std::vector<const Shape*>& shape_list,
                      const std::vector<const ShapeGroup*>& shape_group_list,
                      const std::vector<float>& shape_length_list) {
    int sample_id = 0;
    for (int g = 0; g < static_cast<int>(shape_group_list.size()); g++) {
        const ShapeGroup& group = *shape_group_list[g];
        for (int j = 0; j < group.num_shapes; j++) {
            const int shape_id = group.shape_ids[j];
            const float shape_length = sampled_shape_length(shape_list, group, shape_id, shape_length_list);
            scene.sample_shape_id[sample_id] = shape_id;
            scene.sample_group_id[sample_id] = g;
            scene.sample_shapes_pmf[sample_id] = shape_length;
            scene.sample_shapes_cdf[sample_id] =
                sample_id == 0 ? shape_length : scene.sample_shapes_cdf[sample_id - 1] + shape_length;
            sample_id++;
        }
    }
    PELMORA_ASSERT(sample_id == scene.num_total_shapes);
    if (sample_id == 0) {
        return;
    }
    const float normalization = scene.sample_shapes_cdf[sample_id - 1];
    check_total_boundary_length(normalization);
    for (int e = 0; e < sample_id; e++) {
        scene.sample_shapes_cdf[e] /= normalization;
        scene.sample_shapes_pmf[e] /= normalization;
    }
}

void build_path_cdfs(Scene& scene, const std::vector<const Shape*>& shape_list,
                     const std::vector<float>& shape_length_list) {
    for (size_t i = 0; i < shape_list.size(); i++) {
        if (shape_list[i]->type != ShapeType::Path) {
            continue;
        }
        const Path& path = *static_cast<const Path*>(shape_list[i]->ptr);
        float* pmf = scene.path_length_pmf[i];
        float* cdf = scene.path_length_cdf[i];
        int* point_id_map = scene.path_point_id_map[i];
        // A zero-length path gets non-finite tables here; its pair has probability
        // 0, so it is never drawn.
        const float inv_length = 1.f / shape_length_list[i];
        int point_id = 0;
        for (int s = 0; s < path.num_base_points; s++) {
            const int kind = path.num_control_points[s];
            point_id_map[s] = point_id;
            pmf[s] = segment_length(path, point_id, kind) * inv_length;
            cdf[s] = s == 0 ? pmf[s] : pmf[s] + cdf[s - 1];
            point_id += 1 + kind;
        }
    }
}
