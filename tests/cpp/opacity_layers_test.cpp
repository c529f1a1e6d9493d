// Opacity layers: validation and nesting tables, and the per-sample compositing through
// random nested layers against a recursive reference (forward) and central differences
// (every fragment colour and alpha, every opacity, the background).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pelmora.h"
#include "scene/opacity_layer.h"
#include "scene/scene.h"
#include "scene_builder.h"
#include "shading/opacity_layers.h"

namespace {

// Turns the validator's throw into a value: the exception's text on refusal, an empty string on
// acceptance. Only std::runtime_error is caught, so an exception of an unrelated type would escape
// and fail the calling test.
std::string validation_error(const std::vector<OpacityLayer>& layers, int num_groups) {
    try {
        validate_opacity_layers(layers, num_groups);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(OpacityLayerValidation, RefusesBadRangesOpacitiesCrossingsAndDepth) {
    struct Case {
        std::vector<OpacityLayer> layers;
        std::string message;  // prefix of the error; empty: valid
    };
    // Sixty-four equal ranges count as 64 levels of nesting, because each equal layer sits inside
    // the one before it. This is the deepest list accepted; one more copy makes layer 64 the 65th
    // level and is refused.
    std::vector<OpacityLayer> deep(64, OpacityLayer(0, 1, 0.5f));
    std::vector<OpacityLayer> too_deep = deep;
    too_deep.emplace_back(0, 1, 0.5f);
    // With four groups, the first case holds [0, 4), [1, 3) twice and [3, 4): nested, equal and
    // merely touching ranges are valid, and so are opacities of exactly 0 and 1. The range
    // starting at 2147483647 ends one past the largest 32-bit int, so its end must be computed in
    // a wider type for the message to match. In the opacity case the error names layer 1, which
    // shows that -0.f in layer 0 passes.
    const std::vector<Case> cases = {
        {{{0, 4, 0.5f}, {1, 2, 0.f}, {1, 2, 1.f}, {3, 1, 0.3f}}, ""},
        {deep, ""},
        {{{0, 0, 0.5f}}, "opacity layer 0: num_groups = 0"},
        {{{1, 4, 0.5f}}, "opacity layer 0: groups [1, 5) are outside"},
        {{{0, 1, 0.5f}, {2147483647, 1, 0.5f}}, "opacity layer 1: groups [2147483647, 2147483648) are outside"},
        {{{0, 1, -0.f}, {0, 1, 1.0001f}}, "opacity layer 1: opacity"},
        {{{0, 3, 0.5f}, {2, 2, 0.5f}}, "opacity layer 1: groups [2, 4) overlap opacity layer 0"},
        {too_deep, "opacity layer 64: nested 65 layers deep"},
    };
    for (const Case& c : cases) {
        const std::string error = validation_error(c.layers, 4);
        // Valid cases need their own branch: a prefix of length zero would equal the empty message
        // whatever the error said, so the comparison below could not fail.
        if (c.message.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
        }
    }
}

TEST(OpacityLayerNesting, InnermostLayersAndParents) {
    // Groups 0..5: [0, 6) holds [1, 4) which holds two equal layers [2, 3); [4, 6) alone.
    const std::vector<OpacityLayer> layers = {{2, 1, 0.5f}, {0, 6, 0.5f}, {1, 3, 0.5f}, {2, 1, 0.5f}, {4, 2, 0.5f}};
    // Seven groups are passed though the layers end at 6, so group 6 lies in no layer and gets -1.
    // The list is deliberately not outer first. Of the equal layers 0 and 3 the later one is the
    // inner: group 2 maps to layer 3, whose parent is 0, whose parent is 2, whose parent is 1,
    // giving layer 3 depth 4.
    const OpacityLayerNesting nesting = build_opacity_layer_nesting(layers, 7);
    EXPECT_EQ(nesting.innermost, (std::vector<int>{1, 2, 3, 2, 4, 4, -1}));
    EXPECT_EQ(nesting.parent, (std::vector<int>{2, -1, 1, 0, 1}));
    EXPECT_EQ(nesting.depth, (std::vector<int>{3, 1, 2, 4, 2}));
}

// One group's contribution to a sample. The colour is straight, not premultiplied; the reference
// multiplies it by alpha itself.
struct TestFragment {
    Vector3f color;
    float alpha;
    int group_id;
};

// A random properly nested set of layers over [first, end).
void random_layers(std::mt19937& rng, int first, int end, int depth, std::vector<OpacityLayer>& out) {
    std::uniform_real_distribution<float> opacity(0.05f, 1.f);
    int g = first;
    while (g < end) {
        // The length never passes the end of the enclosing range, so layers made at this level are
        // disjoint and those made by the recursion stay inside their parent. Crossing ranges,
        // which validation refuses, can't arise.
        const int len = std::uniform_int_distribution<int>(1, end - g)(rng);
        // About a third of the stretches get no layer and leave their groups directly in the
        // enclosing one. Depths 0 to 3 add at most two layers each, so nesting stays within eight
        // levels.
        if (depth < 4 && std::uniform_int_distribution<int>(0, 2)(rng) > 0) {
            out.emplace_back(g, len, opacity(rng));
            if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
                out.emplace_back(g, len, opacity(rng));  // an equal range inside it
            }
            random_layers(rng, g, g + len, depth + 1, out);
        }
        g += len;
    }
}

// The definition, recursively: a layer's fragments over transparency, blended with its
// opacity; premultiplied states, straight output.
struct Premultiplied {
    double r, g, b, a;
};

// The source colour must already be multiplied by its alpha; only what lies below is scaled by 1 -
// a. For instance, 0.5 at alpha 0.5 over an opaque 1 gives 1 * 0.5 + 0.5 = 1.
Premultiplied over(const Premultiplied& below, double r, double g, double b, double a) {
    return {below.r * (1 - a) + r, below.g * (1 - a) + g, below.b * (1 - a) + b, below.a * (1 - a) + a};
}

// A layer tree node; the root is the whole scene at opacity 1.
struct LayerNode {
    // Half-open range of groups, [first, end).
    int first, end;
    double opacity;
    std::vector<LayerNode> children;  // disjoint, in group order
};

Premultiplied reference_composite(const std::vector<TestFragment>& fragments, const LayerNode& node,
                                  Premultiplied state) {
    size_t next_child = 0;
    // The loop has no increment of its own: a child layer jumps to its end, a plain group steps by
    // one.
    for (int g = node.first; g < node.end;) {
        // The child index only moves forward, so children must be disjoint and sorted by first
        // group. One out of order would never match, and its groups would be drawn as if it had no
        // layer.
        if (next_child < node.children.size() && node.children[next_child].first == g) {
            const LayerNode& child = node.children[next_child++];
            // The child starts from transparency rather than from the current state, so its
            // fragments blend among themselves first. Its opacity then scales colour and alpha
            // alike: a lone fragment of alpha 0.5 in a layer of opacity 0.5 reaches the parent
            // with alpha 0.25.
            const Premultiplied inner = reference_composite(fragments, child, Premultiplied{0, 0, 0, 0});
            const double o = child.opacity;
            state = over(state, o * inner.r, o * inner.g, o * inner.b, o * inner.a);
            g = child.end;
            continue;
        }
        // Fragments of the same group are applied in list order, so the earlier one ends up
        // underneath.
        for (const TestFragment& f : fragments) {
            if (f.group_id == g) {
                state = over(state, f.alpha * f.color.x, f.alpha * f.color.y, f.alpha * f.color.z, f.alpha);
            }
        }
        g++;
    }
    return state;
}

// The tree of layers given outer first: each layer goes into the deepest open node that
// contains it (an equal range inside the earlier one).
LayerNode layer_tree(const std::vector<OpacityLayer>& layers, const std::vector<int>& outer_first, int num_groups) {
    LayerNode root{0, num_groups, 1.0, {}};
    // Outer layers must come first, since a layer only descends into nodes already inserted. An
    // inner layer inserted before its container would end up beside it instead of inside.
    for (int l : outer_first) {
        const OpacityLayer& layer = layers[size_t(l)];
        // The search restarts at the root for each layer. The pointer stays valid while descending
        // because the tree grows only after the descent ends.
        LayerNode* parent = &root;
        for (bool descended = true; descended;) {
            descended = false;
            for (LayerNode& child : parent->children) {
                if (child.first <= layer.first_group && layer.end_group() <= child.end) {
                    parent = &child;
                    descended = true;
                    break;
                }
            }
        }
        // As layers arrive by ascending first group, appending keeps the siblings in the order
        // reference_composite needs.
        parent->children.push_back(LayerNode{layer.first_group, layer.end_group(), layer.opacity, {}});
    }
    return root;
}

// Owns the layer tables and a scene that points into them. The scene holds raw pointers, so these
// vectors must not be resized after construction, and a copied Fixture would still refer to the
// original's storage. Changing an opacity in place is fine.
struct Fixture {
    std::vector<OpacityLayer> layers, d_layers;
    OpacityLayerNesting nesting;
    SceneData scene{};

    Fixture(std::vector<OpacityLayer> layers_, int num_groups) : layers(std::move(layers_)) {
        validate_opacity_layers(layers, num_groups);
        nesting = build_opacity_layer_nesting(layers, num_groups);
        // The derivative layers copy the ranges and start with zero opacity, so what they hold
        // after the backward pass is the derivative alone.
        d_layers = layers;
        for (OpacityLayer& d : d_layers) {
            d.opacity = 0.f;
        }
        scene.opacity_layers = layers.data();
        scene.d_opacity_layers = d_layers.data();
        scene.group_opacity_layer = nesting.innermost.data();
        scene.opacity_layer_parent = nesting.parent.data();
        scene.num_opacity_layers = int(layers.size());
        scene.num_shape_groups = num_groups;
    }

    Vector4f forward(const std::vector<TestFragment>& fragments, const Vector4f& background) const {
        LayeredCompositeState<64> state;
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(composite_in_opacity_layers(scene, fragments.data(), int(fragments.size()), &background, nullptr,
                                                state));
        return Vector4f(state.final_color.x, state.final_color.y, state.final_color.z, state.final_alpha);
    }
};

// Layers outer first with equal ranges in list order, as the compositing nests them.
std::vector<int> outer_first_order(const std::vector<OpacityLayer>& layers) {
    std::vector<int> order(layers.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = int(i);
    }
    // Sorts by first group, then wider range first, so a container precedes its contents. The
    // stable sort leaves equal ranges in list order, the later being the inner one. The five
    // layers of the nesting test come out as 1, 2, 0, 3, 4.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (layers[size_t(a)].first_group != layers[size_t(b)].first_group) {
            return layers[size_t(a)].first_group < layers[size_t(b)].first_group;
        }
        return layers[size_t(a)].num_groups > layers[size_t(b)].num_groups;
    });
    return order;
}

TEST(OpacityLayerCompositing, MatchesRecursiveDefinitionAndCentralDifferences) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.f, 1.f);
    constexpr int num_groups = 9;
    for (int trial = 0; trial < 60; trial++) {
        std::vector<OpacityLayer> layers;
        random_layers(rng, 0, num_groups, 0, layers);
        Fixture fx(layers, num_groups);
        // Fragments: each group missing, once or twice (stroke and fill), sorted by group.
        std::vector<TestFragment> fragments;
        for (int g = 0; g < num_groups; g++) {
            const int n = std::uniform_int_distribution<int>(0, 2)(rng);
            for (int k = 0; k < n; k++) {
                // A fifth of the fragments are opaque; the others stay between 0.1 and 0.95, which
                // leaves room to step alpha both ways below.
                const float a = unit(rng) < 0.2f ? 1.f : 0.1f + 0.85f * unit(rng);
                fragments.push_back({Vector3f(unit(rng), unit(rng), unit(rng)), a, g});
            }
        }
        if (fragments.empty()) {
            continue;
        }
        const Vector4f background(unit(rng), unit(rng), unit(rng), trial % 3 == 0 ? 0.f : 0.3f + 0.7f * unit(rng));

        // Forward against the definition.
        const LayerNode tree = layer_tree(layers, outer_first_order(layers), num_groups);
        // The background colour enters without being multiplied by its alpha, that is, as already
        // premultiplied. In the trials with alpha 0 it therefore still adds colour to the result.
        const Premultiplied ref =
            reference_composite(fragments, tree, Premultiplied{background.x, background.y, background.z, background.w});
        const Vector4f got = fx.forward(fragments, background);
        const double inv = ref.a > 1e-6 ? 1.0 / ref.a : 1.0;
        EXPECT_NEAR(got.x, ref.r * inv, 2e-5) << trial;
        EXPECT_NEAR(got.y, ref.g * inv, 2e-5) << trial;
        EXPECT_NEAR(got.z, ref.b * inv, 2e-5) << trial;
        EXPECT_NEAR(got.w, ref.a, 2e-5) << trial;

        // Backward against central differences of the loss w . colour, taken on the
        // definition in double precision (a float render divided by a small alpha is too
        // noisy for them).
        const Vector4f w(unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f);
        // One order serves every evaluation of the loss, because the differences change opacities
        // and never ranges. The tree is rebuilt from fx.layers on each call so that a changed
        // opacity takes effect.
        const std::vector<int> order = outer_first_order(layers);
        auto loss = [&](const std::vector<TestFragment>& f, const Vector4f& bg) {
            const Premultiplied p = reference_composite(f, layer_tree(fx.layers, order, num_groups),
                                                        Premultiplied{bg.x, bg.y, bg.z, bg.w});
            const double k = p.a > 1e-6 ? 1.0 / p.a : 1.0;
            return double(w.x) * p.r * k + double(w.y) * p.g * k + double(w.z) * p.b * k + double(w.w) * p.a;
        };
        // The forward call fills the state that the backward call reads, so it must come first and
        // with the same fragments.
        LayeredCompositeState<64> state;
        ASSERT_TRUE(composite_in_opacity_layers(fx.scene, fragments.data(), int(fragments.size()), &background,
                                                nullptr, state));
        std::vector<Vector4f> d_fragments(fragments.size(), Vector4f(0.f, 0.f, 0.f, 0.f));
        Vector4f d_background(0.f, 0.f, 0.f, 0.f);
        composite_in_opacity_layers_backward(fx.scene, fragments.data(), state, w, &d_background,
                                             [&](int i, const Vector3f& dc, float da) {
                                                 // Contributions are added up, so the result holds
                                                 // even if a fragment is reported more than once.
                                                 d_fragments[size_t(i)] += Vector4f(dc.x, dc.y, dc.z, da);
                                             });
        const float h = 1e-3f;  // float parameters: the step must be exact in float
        // The setter receives an offset from the saved value, not from the current one: it is
        // called with +h, then -h, with no reset between. The final call with 0 restores the input
        // for the next parameter.
        auto central = [&](const std::function<void(double)>& set) {
            set(h);
            const double up = loss(fragments, background);
            set(-h);
            const double down = loss(fragments, background);
            set(0);
            return (up - down) / (2 * h);
        };
        for (size_t i = 0; i < fragments.size(); i++) {
            const TestFragment saved = fragments[i];
            for (int c = 0; c < 4; c++) {
                if (c == 3 && saved.alpha >= 1.f) {
                    continue;  // one-sided: alpha stays at most 1
                }
                const double fd = central([&](double e) {
                    // Restoring the whole fragment first keeps successive offsets from adding up.
                    fragments[i] = saved;
                    float* v = c == 0 ? &fragments[i].color.x : c == 1 ? &fragments[i].color.y
                                                       : c == 2 ? &fragments[i].color.z : &fragments[i].alpha;
                    *v += float(e);
                });
                const float got_d = c == 0 ? d_fragments[i].x : c == 1 ? d_fragments[i].y
                                                    : c == 2 ? d_fragments[i].z : d_fragments[i].w;
                EXPECT_NEAR(got_d, fd, 2e-3 + 2e-3 * std::fabs(fd)) << "trial " << trial << " fragment " << i << " c " << c;
            }
        }
        for (size_t l = 0; l < layers.size(); l++) {
            const float saved = fx.layers[l].opacity;
            // Layers whose upper step would exceed opacity 1 are left out. The lower step needs no
            // such test, as random opacities start at 0.05.
            if (saved + h > 1.f) {
                continue;
            }
            const double fd = central([&](double e) { fx.layers[l].opacity = saved + float(e); });
            EXPECT_NEAR(fx.d_layers[l].opacity, fd, 2e-3 + 2e-3 * std::fabs(fd)) << "trial " << trial << " layer " << l;
        }
        for (int c = 0; c < 4; c++) {
            // The steps are made on a local copy, so nothing has to be restored afterwards.
            Vector4f bg = background;
            float* v = c == 0 ? &bg.x : c == 1 ? &bg.y : c == 2 ? &bg.z : &bg.w;
            const float saved = *v;
            *v = saved + float(h);
            const double up = loss(fragments, bg);
            *v = saved - float(h);
            const double down = loss(fragments, bg);
            const float got_d = c == 0 ? d_background.x : c == 1 ? d_background.y : c == 2 ? d_background.z
                                                                                  : d_background.w;
            if (background.w == 0.f && c == 3) {
                continue;  // the straight-alpha division switches at alpha 1e-6
            }
            EXPECT_NEAR(got_d, (up - down) / (2 * h), 2e-3 + 2e-3 * std::fabs((up - down) / (2 * h))) << trial;
        }
    }
}

// Through render(): layers of opacity 1 change no image (compositing is associative) in
// any mode, and the backward passes (interior, boundary, exact) give every layer a finite,
// non-zero opacity derivative (over white, each layer's content differs from what it covers).
TEST(OpacityLayerRender, OpacityOneChangesNothingInEveryMode) {
    constexpr int size = 24;
    auto make = [](std::vector<OpacityLayer> layers) {
        // The builder is gone once the lambda returns, so the Scene must not depend on its
        // storage. Each call makes a new Scene, which keeps derivatives from one mode out of the
        // next.
        SceneBuilder b(size, size);
        const int c0 = b.add_circle(7.3f, {9.2f, 10.1f}, 1.2f);
        const int c1 = b.add_circle(6.1f, {14.6f, 13.3f});
        const int c2 = b.add_circle(5.0f, {12.0f, 17.0f}, 0.8f);
        b.add_group({c0}, b.constant({0.9f, 0.2f, 0.1f, 1.f}), b.constant({0.1f, 0.2f, 0.8f, 0.9f}));
        b.add_group({c1}, b.constant({0.2f, 0.8f, 0.3f, 0.8f}));
        b.add_group({c2}, b.constant({0.7f, 0.7f, 0.1f, 1.f}), b.constant({0.f, 0.f, 0.f, 1.f}));
        b.opacity_layers = std::move(layers);
        return std::shared_ptr<Scene>(b.build());
    };
    const std::vector<float> background(size * size * 4, 1.f);
    std::vector<float> weights(size * size * 4);
    for (size_t i = 0; i < weights.size(); i++) {
        // Weights of varying size and sign serve as the loss derivative per pixel channel, so the
        // backward pass sees more than a uniform image gradient.
        weights[i] = std::sin(0.37f * float(i));
    }
    struct Mode {
        bool prefiltered;
        RenderCoverage coverage;
    };
    for (const Mode mode : {Mode{false, RenderCoverage::Sampled}, Mode{true, RenderCoverage::Sampled},
                            Mode{false, RenderCoverage::Exact}}) {
        // Runs either a plain render into an image or a backward pass with a null image. All other
        // arguments are the same in every call of a mode, so two images can differ only through
        // their scenes.
        auto run = [&](const std::shared_ptr<Scene>& scene, std::vector<float>* image, bool backward) {
            std::vector<float> d_translation(size * size * 2, 0.f);
            render(scene, ptr<float>(const_cast<float*>(background.data())), ptr<float>(image ? image->data() : nullptr),
                   ptr<float>(nullptr), size, size, 2, 2, 7, ptr<float>(nullptr),
                   ptr<float>(backward ? weights.data() : nullptr), ptr<float>(nullptr),
                   ptr<float>(backward ? d_translation.data() : nullptr), mode.prefiltered, ptr<float>(nullptr), 0,
                   mode.coverage);
        };
        std::vector<float> plain(size * size * 4, 0.f), layered(size * size * 4, 0.f);
        run(make({}), &plain, false);
        // Used for the backward pass only: its layer of opacity 0.5 would change the image, so the
        // forward comparison below uses a separate scene with opacities of 1. The last two layers
        // share a range, so equal nested layers get derivatives too.
        const std::shared_ptr<Scene> scene = make({{0, 3, 1.f}, {1, 2, 1.f}, {2, 1, 0.5f}, {2, 1, 1.f}});
        run(make({{0, 3, 1.f}, {1, 2, 1.f}}), &layered, false);
        for (size_t i = 0; i < plain.size(); i++) {
            // The images agree mathematically but not bit for bit, since layers regroup the float
            // operations; hence the small tolerance.
            ASSERT_NEAR(layered[i], plain[i], 2e-6f) << i << " prefiltered " << mode.prefiltered;
        }
        run(scene, nullptr, true);
        for (int l = 0; l < scene->num_opacity_layers; l++) {
            EXPECT_TRUE(std::isfinite(scene->get_d_opacity_layer(l).opacity));
            EXPECT_NE(scene->get_d_opacity_layer(l).opacity, 0.f) << l;
        }
    }
}

}  // namespace
