#pragma once
// Central finite differences against the backward pass's derivatives, and the usual
// parameter lists (group transforms, shape geometry) to run them over.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "scene/scene.h"
#include "scene/shape.h"

// One scalar input of a loss, the slot where the backward pass put its derivative,
// and what must be recomputed after the value changes (e.g. a group's inverse).
struct FdParam {
    std::string name;
    float* value;
    const float* derivative;
    std::function<void()> refresh = [] {};
    float step_scale = 1.f;  // for inputs whose effect is far larger than the others'
};

// Central differences of `loss` over every parameter against the analytic derivative.
inline void expect_matches_finite_differences(const std::vector<FdParam>& params, const std::function<float()>& loss,
                                              float h = 1e-3f, float tol = 3e-3f) {
    for (const FdParam& p : params) {
        const float step = h * p.step_scale;
        const float saved = *p.value;
        *p.value = saved + step;
        p.refresh();
        const float lp = loss();
        *p.value = saved - step;
        p.refresh();
        const float lm = loss();
        *p.value = saved;
        p.refresh();
        const float fd = (lp - lm) / (2 * step);
        EXPECT_NEAR(*p.derivative, fd, tol + tol * std::fabs(fd)) << p.name;
    }
}

// The nine entries of group g's shape_to_canvas (keeping canvas_to_shape its inverse).
// The projective row scales whole coordinates, so it gets smaller steps.
inline void add_transform_params(std::vector<FdParam>& params, const SceneData& s, int g) {
    ShapeGroup& group = s.shape_groups[g];
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            params.push_back({"group " + std::to_string(g) + " shape_to_canvas(" + std::to_string(i) + "," +
                                  std::to_string(j) + ")",
                              &group.shape_to_canvas(i, j), &s.d_shape_groups[g].shape_to_canvas(i, j),
                              [&group] { group.canvas_to_shape = inverse(group.shape_to_canvas); },
                              i < 2 ? 1.f : (j < 2 ? 0.01f : 0.1f)});
        }
    }
}

// Circle centre and radius, or rectangle corners, of shape i, plus its stroke width.
inline void add_shape_params(std::vector<FdParam>& params, const SceneData& s, int i, bool stroke_width = false) {
    const std::string n = "shape " + std::to_string(i) + " ";
    Shape& shape = s.shapes[i];
    Shape& d_shape = s.d_shapes[i];
    if (shape.type == ShapeType::Circle) {
        auto* c = static_cast<Circle*>(shape.ptr);
        auto* d = static_cast<Circle*>(d_shape.ptr);
        params.push_back({n + "radius", &c->radius, &d->radius});
        params.push_back({n + "center.x", &c->center.x, &d->center.x});
        params.push_back({n + "center.y", &c->center.y, &d->center.y});
    } else if (shape.type == ShapeType::Rect) {
        auto* r = static_cast<Rect*>(shape.ptr);
        auto* d = static_cast<Rect*>(d_shape.ptr);
        params.push_back({n + "p_min.x", &r->p_min.x, &d->p_min.x});
        params.push_back({n + "p_min.y", &r->p_min.y, &d->p_min.y});
        params.push_back({n + "p_max.x", &r->p_max.x, &d->p_max.x});
        params.push_back({n + "p_max.y", &r->p_max.y, &d->p_max.y});
    }
    if (stroke_width) {
        params.push_back({n + "stroke_width", &shape.stroke_width, &d_shape.stroke_width});
    }
}
