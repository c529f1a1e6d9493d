#pragma once
// Random paints for the scenes of the tests that compare two ways of rendering.
#include <random>
#include <vector>

#include "scene_builder.h"

// Gradient paints of every kind: linear ones with two to four stops (offsets inside
// [0, 1], so that some points lie before the first stop and after the last), each spread
// method, a degenerate axis, and radial ones.
inline PaintRef random_gradient(SceneBuilder& b, std::mt19937& rng, int size) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const int kind = int(u(rng) * 6.f) % 6;
    const int stops = 2 + kind % 3;
    std::vector<float> offsets, colors;
    for (int k = 0; k < stops; k++) {
        offsets.push_back(0.1f + 0.8f * (float(k) + 0.9f * u(rng)) / float(stops));
        for (int j = 0; j < 3; j++) colors.push_back(u(rng));
        colors.push_back(0.3f + 0.7f * u(rng));
    }
    const Vector2f a(u(rng) * size, u(rng) * size);
    if (kind == 5) {
        return b.radial(a, Vector2f(0.1f + 0.4f * u(rng), 0.1f + 0.4f * u(rng)) * float(size), offsets, colors);
    }
    const Vector2f e = kind == 4 ? a + Vector2f(0.01f, 0.f) : Vector2f(u(rng) * size, u(rng) * size);
    const PaintRef paint = b.linear(a, e, offsets, colors);
    b.linear_gradients.back().spread = kind % 3 == 0 ? SpreadMethod::Pad
                                       : kind % 3 == 1 ? SpreadMethod::Repeat
                                                       : SpreadMethod::Reflect;
    return paint;
}
