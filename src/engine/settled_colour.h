#pragma once
// The colour of a pixel whose narrowed layers all cover or miss it and paint constants
// depends on nothing but those layers and its background: neighbouring pixels mostly share
// both, so the last such colour is kept with its key and reused while the key repeats;
// likewise the sums of its samples' equal shares, for a pixel that nothing else reached
// before them.
#include <cstring>

#include "core/uninitialized_array.h"
#include "core/vector.h"
#include "engine/pixel_color.h"

struct SettledColour {
    int count = -1;
    UninitializedArray<const TileLayer*, max_hit_shapes> layers;
    UninitializedArray<uint8_t, max_hit_shapes> states;  // fill and stroke of each layer
    bool has_background = false;
    Vector4f background;
    Vector4f colour;

    // sample_color_in_pixel's colour for a pixel whose layers [begin, end) are all settled
    // (no per-sample or clip test) with constant paints, at normalised screen point
    // `screen_pt`.
    Vector4f colour_of(const SceneData& scene, const PixelLayer* begin, const PixelLayer* end,
                       const Vector4f* background_color, const Vector2f& screen_pt) {
        const int n = int(end - begin);
        bool same = n == count && (background_color != nullptr) == has_background &&
                    (background_color == nullptr || std::memcmp(background_color, &background, sizeof(Vector4f)) == 0);
        for (int i = 0; same && i < n; i++) {
            same = layers[i] == begin[i].layer && states[i] == state_of(begin[i]);
        }
        if (same) {
            return colour;
        }
        colour = sample_color_in_pixel(scene, begin, end, background_color, screen_pt);
        count = n;
        for (int i = 0; i < n; i++) {
            layers[i] = begin[i].layer;
            states[i] = state_of(begin[i]);
        }
        has_background = background_color != nullptr;
        if (has_background) {
            std::memcpy(&background, background_color, sizeof(Vector4f));
        }
        return colour;
    }

    // The pixel whose layers, background and colour these are (colour_of's caller sets it),
    // or -1.
    int pixel = -1;

    // Does the cache hold pixel q's colour, for a pixel of the same layers over background
    // `background_color`?
    bool holds_pixel(int q, const Vector4f* background_color) const {
        return pixel == q && q >= 0 && (background_color != nullptr) == has_background &&
               (background_color == nullptr || std::memcmp(background_color, &background, sizeof(Vector4f)) == 0);
    }

    // When all four sums are +0: sets them to the sums of n additions of `add` in order,
    // kept from the last such call with the same `add` and n, and returns true.
    bool sum_from_zero(float sums[4], const Vector4f& add, int n) {
        static const float zeros[4] = {0.f, 0.f, 0.f, 0.f};
        if (std::memcmp(sums, zeros, sizeof(zeros)) != 0) {
            return false;
        }
        if (sum_count != n || std::memcmp(&add, &sum_add, sizeof(Vector4f)) != 0) {
            float v[4] = {0.f, 0.f, 0.f, 0.f};
            for (int i = 0; i < n; i++) {
                v[0] += add.x;
                v[1] += add.y;
                v[2] += add.z;
                v[3] += add.w;
            }
            std::memcpy(sum, v, sizeof(v));
            sum_add = add;
            sum_count = n;
        }
        std::memcpy(sums, sum, sizeof(sum));
        return true;
    }

private:
    int sum_count = -1;
    Vector4f sum_add;
    float sum[4];

    static uint8_t state_of(const PixelLayer& pl) { return uint8_t(int(pl.fill) * 4 + int(pl.stroke)); }
};
