#pragma once
// Reconstruction filter records.
#include <cstdint>

enum class FilterType : int32_t { Box = 0, Tent = 1, RadialParabolic = 2, Hann = 3 };

struct Filter {
    FilterType type;
    float radius;
};

// Derivative of the filter radius, accumulated by the backward pass.
struct DFilter {
    float radius;
};
