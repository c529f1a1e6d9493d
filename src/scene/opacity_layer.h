#pragma once
// Opacity layers: a run of consecutive shape groups composited on their own, over
// transparency, and the result blended over what lies below with one opacity. This is
// SVG's group opacity (and an element's opacity over its fill and stroke together),
// which differs from scaling each group's alpha wherever the groups overlap.
//
// Layers may nest (an opacity group inside another) but must be properly nested: two
// layers' group ranges are either disjoint or one contains the other.
#include <vector>

struct OpacityLayer {
    int first_group = 0;
    int num_groups = 0;
    float opacity = 1.f;

    OpacityLayer() = default;
    OpacityLayer(int first_group_, int num_groups_, float opacity_)
        : first_group(first_group_), num_groups(num_groups_), opacity(opacity_) {}

    int end_group() const { return first_group + num_groups; }
};

// Layers one sample may have open at once (nesting depth): the compositing keeps one
// saved state per open layer in a fixed array.
constexpr int max_opacity_layer_depth = 64;

// The nesting of a validated list of layers, as the compositing walks it:
// `innermost[g]` is the innermost layer holding group g (-1: none) and `parent[l]` the
// innermost layer holding layer l (-1: none). Layers with equal ranges nest in list
// order (the later one inside).
struct OpacityLayerNesting {
    std::vector<int> innermost;
    std::vector<int> parent;
    std::vector<int> depth;  // 1 for a layer no other layer holds
};

// Throws std::runtime_error naming the first offending layer: a range outside
// [0, num_shape_groups), an empty range, an opacity that is not finite or outside
// [0, 1], two ranges that overlap without nesting, or nesting deeper than
// max_opacity_layer_depth.
void validate_opacity_layers(const std::vector<OpacityLayer>& layers, int num_shape_groups);

// For layers that passed validate_opacity_layers.
OpacityLayerNesting build_opacity_layer_nesting(const std::vector<OpacityLayer>& layers, int num_shape_groups);
