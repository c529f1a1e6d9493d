/*
 * Moves path arrays and group transforms between the caller's flat float arrays and the scene
 * records; output buffers must already be large enough.
 */
#include "scene/shape.h"

#include <cstring>

void Path::copy_to(ptr<float> points_out, ptr<float> thickness_out) const {
    // A negative count would become a huge size_t in the byte sizes below; on this return both
    // outputs stay untouched.
    if (num_points <= 0) {
        return;
    }
    std::memcpy(points_out.get(), points, sizeof(float) * 2 * static_cast<size_t>(num_points));
    if (thickness != nullptr) {
        std::memcpy(thickness_out.get(), thickness, sizeof(float) * static_cast<size_t>(num_points));
    }
}

ShapeGroup::ShapeGroup(ptr<int> shape_ids_, int num_shapes_, ColorType fill_color_type_, ptr<void> fill_color_,
                       ColorType stroke_color_type_, ptr<void> stroke_color_, bool use_even_odd_rule_,
                       ptr<float> shape_to_canvas_, StrokeCap stroke_cap_, StrokeJoin stroke_join_,
                       float miter_limit_, int32_t clip_group_id_)
    : shape_ids(shape_ids_.get()),
      num_shapes(num_shapes_),
      fill_color_type(fill_color_type_),
      fill_color(fill_color_.get()),
      stroke_color_type(stroke_color_type_),
      stroke_color(stroke_color_.get()),
      use_even_odd_rule(use_even_odd_rule_),
      canvas_to_shape(),
      shape_to_canvas(shape_to_canvas_.get()),
      stroke_cap(stroke_cap_),
      stroke_join(stroke_join_),
      miter_limit(miter_limit_),
      clip_group_id(clip_group_id_) {
    // Formed in the body because canvas_to_shape is declared before shape_to_canvas, so its
    // initialiser would read a matrix not yet filled.
    canvas_to_shape = inverse(shape_to_canvas);
}

void ShapeGroup::copy_to(ptr<float> shape_to_canvas_out) const {
    float* out = shape_to_canvas_out.get();
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            // Element (1, 2) lands at 3 * 1 + 2 = 5.
            out[3 * i + j] = shape_to_canvas(i, j);
        }
    }
}
