#pragma once
// The colour of a pixel whose narrowed layers all cover or miss it and paint constants
// depends on nothing but those layers and its background: neighbouring pixels mostly share
// both, so the last such colour is kept with its key and reused while the key repeats.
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

private:
    static uint8_t state_of(const PixelLayer& pl) { return uint8_t(int(pl.fill) * 4 + int(pl.stroke)); }
};
