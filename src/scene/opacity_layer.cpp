#include "scene/opacity_layer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/invariant.h"

#include "core/caller_error.h"

namespace {

template <typename... Parts>
[[noreturn]] void fail(const Parts&... parts) {
    fail_caller_data(parts...);
}

// Layer indices ordered so that every layer comes after the layers holding it: by first
// group, the longer range first, equal ranges in list order.
std::vector<int> outer_first_order(const std::vector<OpacityLayer>& layers) {
    std::vector<int> order(layers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const OpacityLayer &la = layers[size_t(a)], &lb = layers[size_t(b)];
        if (la.first_group != lb.first_group) {
            return la.first_group < lb.first_group;
        }
        return la.num_groups > lb.num_groups;
    });
    return order;
}

// Walks the layers outer first with a stack of the open ones and reports each layer's
// parent (-1 at the top level), or the first layer that overlaps an open one without
// nesting in it (`crossing` set to the open layer's index).
template <typename Visit>
void walk_nesting(const std::vector<OpacityLayer>& layers, Visit&& visit) {
    std::vector<int> open;
    for (int l : outer_first_order(layers)) {
        const OpacityLayer& layer = layers[size_t(l)];
        while (!open.empty() && layers[size_t(open.back())].end_group() <= layer.first_group) {
            open.pop_back();
        }
        const int parent = open.empty() ? -1 : open.back();
        if (!visit(l, parent, int(open.size()) + 1)) {
            return;
        }
        open.push_back(l);
    }
}

}  // namespace

void validate_opacity_layers(const std::vector<OpacityLayer>& layers, int num_shape_groups) {
    for (size_t i = 0; i < layers.size(); i++) {
        const OpacityLayer& layer = layers[i];
        if (layer.num_groups <= 0) {
            fail("opacity layer ", i, ": num_groups = ", layer.num_groups, " (must be at least 1)");
        }
        // 64 bits: first_group + num_groups must not wrap.
        if (layer.first_group < 0 || static_cast<long long>(layer.first_group) + layer.num_groups > num_shape_groups) {
            fail("opacity layer ", i, ": groups [", layer.first_group, ", ",
                 static_cast<long long>(layer.first_group) + layer.num_groups, ") are outside the scene's ",
                 num_shape_groups, " shape groups");
        }
        if (!std::isfinite(layer.opacity) || layer.opacity < 0.f || layer.opacity > 1.f) {
            fail("opacity layer ", i, ": opacity ", layer.opacity, " is not a number in [0, 1]");
        }
    }
    walk_nesting(layers, [&](int l, int parent, int depth) {
        const OpacityLayer& layer = layers[size_t(l)];
        if (parent >= 0 && layer.end_group() > layers[size_t(parent)].end_group()) {
            const OpacityLayer& p = layers[size_t(parent)];
            fail("opacity layer ", l, ": groups [", layer.first_group, ", ", layer.end_group(),
                 ") overlap opacity layer ", parent, " (groups [", p.first_group, ", ", p.end_group(),
                 ")) without nesting in it");
        }
        if (depth > max_opacity_layer_depth) {
            fail("opacity layer ", l, ": nested ", depth, " layers deep (at most ", max_opacity_layer_depth, ")");
        }
        return true;
    });
}

OpacityLayerNesting build_opacity_layer_nesting(const std::vector<OpacityLayer>& layers, int num_shape_groups) {
    OpacityLayerNesting nesting;
    nesting.innermost.assign(size_t(std::max(num_shape_groups, 0)), -1);
    nesting.parent.assign(layers.size(), -1);
    nesting.depth.assign(layers.size(), 0);
    // Outer layers are visited first, so an inner layer overwrites its groups' entry.
    walk_nesting(layers, [&](int l, int parent, int depth) {
        nesting.parent[size_t(l)] = parent;
        nesting.depth[size_t(l)] = depth;
        const OpacityLayer& layer = layers[size_t(l)];
        PELMORA_ASSERT(layer.first_group >= 0 && layer.end_group() <= num_shape_groups);
        for (int g = layer.first_group; g < layer.end_group(); g++) {
            nesting.innermost[size_t(g)] = l;
        }
        return true;
    });
    return nesting;
}
