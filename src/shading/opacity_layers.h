#pragma once
// Compositing of one sample's sorted layers when the scene has opacity layers: the
// fragments of an opacity layer's groups are composited over transparency, and the
// result (premultiplied colour C, alpha A) is blended over what lay below with the
// layer's opacity o:  below * (1 - o A) + o C  (colour and alpha alike). Nested layers
// do the same inside their parent. The forward pass records every step (fragment,
// layer opened, layer closed) and the state after it, so that the backward pass runs
// the steps in reverse without recomputing anything, handing each fragment the
// derivative of its colour and alpha and each closed layer the derivative of its
// opacity.
//
// A layer that holds no fragment at the sample is never opened: it would blend
// transparency, which changes nothing and has no opacity derivative.
//
// Fixed arrays in the frame as in plain compositing; more steps than the list holds
// raise render_status().too_many_layers, non-finite states render_status().non_finite.
#include <atomic>

#include "core/atomic.h"
#include "core/invariant.h"
#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "engine/render_status.h"
#include "geometry/edge_query.h"
#include "scene/scene.h"
#include "shading/unpremultiply.h"

namespace opacity_layers_detail {

enum class StepKind : int { Fragment, Open, Close };

struct Step {
    StepKind kind;
    int index;       // fragment index (Fragment) or layer index (Open, Close)
    int open_step;   // Close: the step that opened the layer
};

// Whether layer `outer` holds layer `inner` (or is it); -1 is the whole scene.
inline bool layer_holds(const SceneData& scene, int outer, int inner) {
    if (outer < 0) {
        return true;
    }
    for (int l = inner; l >= 0; l = scene.opacity_layer_parent[l]) {
        if (l == outer) {
            return true;
        }
    }
    return false;
}

inline void report_non_finite() { render_status().non_finite.store(true, std::memory_order_relaxed); }

}  // namespace opacity_layers_detail

// Forward record of one compositing through opacity layers. States are premultiplied,
// except that the background enters with its RGB as it is (as in plain compositing).
template <int max_fragments>
struct LayeredCompositeState {
    static constexpr int max_steps = 3 * max_fragments;
    Vector3f first_color;
    float first_alpha;
    int num_steps;
    UninitializedArray<opacity_layers_detail::Step, max_steps> steps;
    UninitializedArray<Vector3f, max_steps> color_after;
    UninitializedArray<float, max_steps> alpha_after;
    Vector3f final_color;  // un-premultiplied when final_alpha > 1e-6
    float final_alpha;

    Vector3f color_before(int s) const { return s > 0 ? color_after[s - 1] : first_color; }
    float alpha_before(int s) const { return s > 0 ? alpha_after[s - 1] : first_alpha; }
};

// Composites the fragments (sorted by group) through the scene's opacity layers over the
// background and updates the edge query: an opaque fragment hides the queried group
// only where every layer opened since the group's fragment (and still open) has
// opacity 1. Returns false when the steps do not fit (too_many_layers) or the result is
// not finite (non_finite); both are reported.
template <int max_fragments, typename FragmentT>
inline bool composite_in_opacity_layers(const SceneData& scene, const FragmentT* fragments, int num_fragments,
                                        const Vector4f* background_color, EdgeQuery* edge_query,
                                        LayeredCompositeState<max_fragments>& state) {
    using namespace opacity_layers_detail;
    using State = LayeredCompositeState<max_fragments>;
    state.first_color = Vector3f(0.f, 0.f, 0.f);
    state.first_alpha = 0.f;
    if (background_color != nullptr) {
        state.first_color = Vector3f(background_color->x, background_color->y, background_color->z);
        state.first_alpha = background_color->w;
    }
    // Open layers, outermost first, with the step that opened each.
    UninitializedArray<int, max_opacity_layer_depth> open_layer;
    UninitializedArray<int, max_opacity_layer_depth> open_step;
    int depth = 0;
    // Open layers below the queried group's fragment (its level), -1 while it has none.
    int query_level = -1;
    Vector3f color = state.first_color;
    float alpha = state.first_alpha;
    int n = 0;
    auto push_step = [&](Step step) {
        if (n >= State::max_steps) {
            return false;
        }
        state.steps[n] = step;
        state.color_after[n] = color;
        state.alpha_after[n] = alpha;
        n++;
        return true;
    };
    auto close_top = [&]() {
        depth--;
        const int l = open_layer[depth];
        const int k = open_step[depth];
        const float o = scene.opacity_layers[l].opacity;
        const Vector3f below_color = state.color_before(k);
        const float below_alpha = state.alpha_before(k);
        const float keep = 1.f - o * alpha;
        color = below_color * keep + o * color;
        alpha = below_alpha * keep + o * alpha;
        if (query_level > depth) {
            query_level = depth;
        }
        return push_step(Step{StepKind::Close, l, k});
    };
    bool fits = true;
    for (int i = 0; i < num_fragments && fits; i++) {
        const FragmentT& fragment = fragments[i];
        const int target = scene.group_opacity_layer[fragment.group_id];
        while (fits && depth > 0 && !layer_holds(scene, open_layer[depth - 1], target)) {
            fits = close_top();
        }
        // The layers from the target up to (not including) the innermost open one.
        UninitializedArray<int, max_opacity_layer_depth> chain;
        int chain_size = 0;
        const int top = depth > 0 ? open_layer[depth - 1] : -1;
        for (int l = target; l != top; l = scene.opacity_layer_parent[l]) {
            PELMORA_ASSERT(l >= 0 && chain_size < max_opacity_layer_depth);
            chain[chain_size++] = l;
        }
        for (int c = chain_size - 1; c >= 0 && fits; c--) {
            PELMORA_ASSERT(depth < max_opacity_layer_depth);
            open_layer[depth] = chain[c];
            open_step[depth] = n;
            depth++;
            color = Vector3f(0.f, 0.f, 0.f);
            alpha = 0.f;
            fits = push_step(Step{StepKind::Open, chain[c], -1});
        }
        if (!fits) {
            break;
        }
        const float a = fragment.alpha;
        if (edge_query != nullptr) {
            if (a >= 1.f && edge_query->hit) {
                bool hides = true;
                for (int k = query_level; k < depth && hides; k++) {
                    hides = k < 0 || scene.opacity_layers[open_layer[k]].opacity >= 1.f;
                }
                if (hides) {
                    edge_query->hit = false;
                }
            }
            if (fragment.group_id == edge_query->shape_group_id) {
                edge_query->hit = true;
                query_level = depth;
            }
        }
        color = color * (1.f - a) + a * fragment.color;
        alpha = alpha * (1.f - a) + a;
        fits = push_step(Step{StepKind::Fragment, i, -1});
    }
    while (fits && depth > 0) {
        fits = close_top();
    }
    state.num_steps = n;
    if (!fits) {
        render_status().too_many_layers.store(true, std::memory_order_relaxed);
        if (edge_query != nullptr) {
            edge_query->hit = false;
        }
        return false;
    }
    state.final_color = unpremultiplied(color, alpha);
    state.final_alpha = alpha;
    if (!isfinite(state.final_color) || !std::isfinite(state.final_alpha)) {
        report_non_finite();
        return false;
    }
    return true;
}

// Runs the recorded compositing backwards from d_color. `layer_derivative(i, d_color_i,
// d_alpha_i)` receives each fragment's derivative (as in plain compositing); each closed
// layer's opacity derivative is added into scene.d_opacity_layers; what is left reaches
// the background.
template <int max_fragments, typename FragmentT, typename LayerDerivative>
inline void composite_in_opacity_layers_backward(const SceneData& scene, const FragmentT* fragments,
                                                 const LayeredCompositeState<max_fragments>& state,
                                                 const Vector4f& d_color, Vector4f* d_background_color,
                                                 LayerDerivative&& layer_derivative) {
    using namespace opacity_layers_detail;
    PELMORA_ASSERT(isfinite(d_color));
    Vector3f d_curr_color;
    float d_curr_alpha;
    unpremultiplied_backward(state.final_color, state.final_alpha, d_color, d_curr_color, d_curr_alpha);
    // The derivative with respect to the state below each open layer, waiting for the
    // step that opened it.
    UninitializedArray<Vector3f, max_opacity_layer_depth> d_below_color;
    UninitializedArray<float, max_opacity_layer_depth> d_below_alpha;
    int depth = 0;
    for (int s = state.num_steps - 1; s >= 0; s--) {
        if (!isfinite(d_curr_color) || !std::isfinite(d_curr_alpha)) {
            report_non_finite();
            return;
        }
        const Step& step = state.steps[s];
        const Vector3f prev_color = state.color_before(s);
        const float prev_alpha = state.alpha_before(s);
        switch (step.kind) {
            case StepKind::Fragment: {
                const FragmentT& fragment = fragments[step.index];
                const float a = fragment.alpha;
                const float d_alpha_i =
                    dot(fragment.color - prev_color, d_curr_color) + d_curr_alpha * (1.f - prev_alpha);
                layer_derivative(step.index, d_curr_color * a, d_alpha_i);
                d_curr_color = d_curr_color * (1.f - a);
                d_curr_alpha = d_curr_alpha * (1.f - a);
                break;
            }
            case StepKind::Close: {
                // prev is the layer's own result; below is the state its opening saved.
                const float o = scene.opacity_layers[step.index].opacity;
                const Vector3f below_color = state.color_before(step.open_step);
                const float below_alpha = state.alpha_before(step.open_step);
                const float keep = 1.f - o * prev_alpha;
                const float d_o = dot(d_curr_color, prev_color - below_color * prev_alpha) +
                                  d_curr_alpha * (prev_alpha - below_alpha * prev_alpha);
                if (std::isfinite(d_o)) {
                    atomic_add(scene.d_opacity_layers[step.index].opacity, d_o);
                } else {
                    report_non_finite();
                }
                PELMORA_ASSERT(depth < max_opacity_layer_depth);
                d_below_color[depth] = d_curr_color * keep;
                d_below_alpha[depth] = d_curr_alpha * keep;
                depth++;
                const float d_inner_alpha = o * (d_curr_alpha * (1.f - below_alpha) - dot(d_curr_color, below_color));
                d_curr_color = d_curr_color * o;
                d_curr_alpha = d_inner_alpha;
                break;
            }
            case StepKind::Open:
                // The layer started from transparency, a constant: its derivative ends here.
                PELMORA_ASSERT(depth > 0);
                depth--;
                d_curr_color = d_below_color[depth];
                d_curr_alpha = d_below_alpha[depth];
                break;
        }
    }
    if (!isfinite(d_curr_color) || !std::isfinite(d_curr_alpha)) {
        report_non_finite();
    } else if (d_background_color != nullptr) {
        atomic_add(&d_background_color->x, Vector4f(d_curr_color.x, d_curr_color.y, d_curr_color.z, d_curr_alpha));
    }
}
