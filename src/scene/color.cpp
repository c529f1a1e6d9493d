/*
 * Copies a gradient record's stop arrays out to memory the caller provides, through one helper, so
 * the float counts are worked out in a single place.
 */
#include "scene/color.h"

#include <cstring>

namespace {

void copy_stops(int num_stops, const float* offsets, const float* colors, float* offsets_out, float* colors_out) {
    // A default-built gradient has null stop arrays, and memcpy must not be given null even for
    // zero bytes.
    if (num_stops <= 0) {
        return;
    }
    std::memcpy(offsets_out, offsets, sizeof(float) * static_cast<size_t>(num_stops));
    std::memcpy(colors_out, colors, sizeof(float) * 4 * static_cast<size_t>(num_stops));
}

}  // namespace

void LinearGradient::copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const {
    copy_stops(num_stops, stop_offsets, stop_colors, stop_offsets_out.get(), stop_colors_out.get());
}

void RadialGradient::copy_to(ptr<float> stop_offsets_out, ptr<float> stop_colors_out) const {
    copy_stops(num_stops, stop_offsets, stop_colors, stop_offsets_out.get(), stop_colors_out.get());
}
