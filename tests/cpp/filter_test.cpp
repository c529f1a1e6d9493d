// Reconstruction filters: support, normalisation, the documented point values, the
// radius derivative against central differences, and gather_d_color as the transpose
// of the splat.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/support_edge.h"
#include "shading/filter.h"

namespace {

const FilterType all_types[] = {FilterType::Box, FilterType::Tent, FilterType::RadialParabolic,
                                FilterType::Hann};
const float radii[] = {0.5f, 1.f, 1.5f, 2.75f};

const char* name(FilterType t) {
    switch (t) {
        case FilterType::Box: return "Box";
        case FilterType::Tent: return "Tent";
        case FilterType::RadialParabolic: return "RadialParabolic";
        default: return "Hann";
    }
}

TEST(Filter, ZeroPastTheRadius) {
    for (FilterType type : all_types) {
        for (float r : radii) {
            const Filter f{type, r};
            const float past = std::nextafter(r, 10.f);
            SCOPED_TRACE(testing::Message() << name(type) << " r=" << r);
            for (float other : {0.f, 0.3f * r, -r}) {
                EXPECT_EQ(compute_filter_weight(f, past, other), 0.f);
                EXPECT_EQ(compute_filter_weight(f, -past, other), 0.f);
                EXPECT_EQ(compute_filter_weight(f, other, past), 0.f);
                EXPECT_EQ(compute_filter_weight(f, other, -past), 0.f);
                EXPECT_EQ(compute_filter_weight(f, 3 * r + 1, other), 0.f);
            }
            // Inside, every filter is positive at the centre.
            EXPECT_GT(compute_filter_weight(f, 0.f, 0.f), 0.f);
            // And the derivative adds nothing outside.
            DFilter d{0.f};
            d_compute_filter_weight(f, past, 0.f, 123.f, &d);
            d_compute_filter_weight(f, 0.f, -past, 123.f, &d);
            EXPECT_EQ(d.radius, 0.f);
        }
    }
}

// Midpoint rule over the support, in double.
double integrate(const Filter& f) {
    const int n = 400;
    const double r = f.radius, h = 2 * r / n;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            sum += compute_filter_weight(f, float(-r + (i + 0.5) * h), float(-r + (j + 0.5) * h));
        }
    }
    return sum * h * h;
}

TEST(Filter, Normalisation) {
    for (FilterType type : all_types) {
        for (float r : radii) {
            const Filter f{type, r};
            const double expected = type == FilterType::RadialParabolic ? 256.0 * r * r / 81.0 : 1.0;
            EXPECT_NEAR(integrate(f), expected, 2e-4 * expected) << name(type) << " r=" << r;
        }
    }
}

TEST(Filter, PointValues) {
    struct Case {
        FilterType type;
        float r, dx, dy, weight;
    };
    const Case cases[] = {
        {FilterType::Box, 0.5f, 0.5f, 0.5f, 1.f},          // closed support
        {FilterType::Box, 0.5f, 0.50001f, 0.f, 0.f},
        {FilterType::Box, 2.f, 1.f, -1.f, 1.f / 16.f},
        {FilterType::Tent, 1.f, 0.f, 0.f, 1.f},
        {FilterType::Tent, 1.f, 0.5f, 0.5f, 0.25f},
        {FilterType::Tent, 1.f, 1.f, 0.f, 0.f},
        {FilterType::RadialParabolic, 2.f, 0.f, 0.f, 16.f / 9.f},
        {FilterType::RadialParabolic, 2.f, 2.f, 0.f, 0.f},
        {FilterType::Hann, 1.f, 0.f, 0.f, 1.f},
        {FilterType::Hann, 1.f, 1.f, 0.f, 0.f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(compute_filter_weight(Filter{c.type, c.r}, c.dx, c.dy), c.weight, 1e-6f)
            << name(c.type) << " r=" << c.r << " (" << c.dx << ", " << c.dy << ")";
    }
    DFilter d{0.f};
    d_compute_filter_weight(Filter{FilterType::Box, 1.f}, 0.2f, 0.3f, 1.f, &d);
    EXPECT_FLOAT_EQ(d.radius, -0.5f);
}

// A boundary point's weight is the mean of the weights just either side of it: the
// weight itself off the support's edge, half of the inside value on an edge (a quarter
// at a corner) for the box, and the (zero) weight for the filters that vanish there.
TEST(Filter, BoundaryWeightIsTheMeanOfBothSides) {
    for (FilterType type : all_types) {
        for (float r : radii) {
            const Filter f{type, r};
            SCOPED_TRACE(testing::Message() << name(type) << " r=" << r);
            const float in = std::nextafter(r, 0.f), out = std::nextafter(r, 10.f);
            for (float other : {0.f, 0.3f * r, -0.7f * r}) {
                for (float sign : {1.f, -1.f}) {
                    const float edge = sign * r;
                    const float mean = 0.5f * (compute_filter_weight(f, sign * in, other) +
                                               compute_filter_weight(f, sign * out, other));
                    EXPECT_NEAR(compute_filter_weight_at_boundary(f, edge, other), mean, 1e-5f * (1.f + mean));
                    EXPECT_NEAR(compute_filter_weight_at_boundary(f, other, edge), mean, 1e-5f * (1.f + mean));
                }
                EXPECT_EQ(compute_filter_weight_at_boundary(f, other, 0.5f * r),
                          compute_filter_weight(f, other, 0.5f * r));
            }
            const float corner = 0.25f * compute_filter_weight(f, in, in);
            EXPECT_NEAR(compute_filter_weight_at_boundary(f, r, -r), corner, 1e-5f * (1.f + corner));
        }
    }
    EXPECT_EQ(compute_filter_weight_at_boundary(Filter{FilterType::Box, 0.5f}, 0.5f, 0.2f), 0.5f);
}

// d weight / d radius against a central difference of the weight in double, at
// offsets well inside the support (the support's edge itself is not differentiated).
TEST(Filter, RadiusDerivativeMatchesFiniteDifferences) {
    const float offsets[][2] = {{0.f, 0.f}, {0.3f, -0.1f}, {-0.45f, 0.2f}, {0.1f, 0.6f}};
    for (FilterType type : all_types) {
        for (float r : {1.f, 1.5f, 2.75f}) {
            for (const auto& o : offsets) {
                const float dx = o[0] * r, dy = o[1] * r;
                const float h = 1e-3f * r;
                const double fd = (double(compute_filter_weight(Filter{type, r + h}, dx, dy)) -
                                   double(compute_filter_weight(Filter{type, r - h}, dx, dy))) /
                                  (2.0 * double(h));
                for (float d_return : {1.f, -2.5f}) {
                    DFilter d{0.f};
                    d_compute_filter_weight(Filter{type, r}, dx, dy, d_return, &d);
                    EXPECT_NEAR(d.radius, d_return * fd, 2e-3 * std::fabs(d_return) * (std::fabs(fd) + 0.05))
                        << name(type) << " r=" << r << " (" << dx << ", " << dy << ")";
                }
            }
        }
    }
}

TEST(Filter, FootprintNearCornerIsClippedRowsFirst) {
    std::vector<int> visited;
    for_each_footprint_pixel(1.5f, 4, 3, 0, 0, Vector2f(0.2f, 0.7f),
                             [&](int q, float, float) { visited.push_back(q); });
    // ri = 2: rows 0..2, columns 0..2 of a 4-wide image.
    const std::vector<int> expected = {0, 1, 2, 4, 5, 6, 8, 9, 10};
    EXPECT_EQ(visited, expected);
    // A radius far beyond the image visits each pixel once and terminates.
    visited.clear();
    for_each_footprint_pixel(1e30f, 4, 3, 1, 1, Vector2f(1.5f, 1.5f),
                             [&](int q, float, float) { visited.push_back(q); });
    EXPECT_EQ(visited.size(), 12u);
}

// gather_d_color is the transpose of the splat c * fw / ws: for any colour c,
// <gather(d_image), c> equals <d_image, splat(c)>.
TEST(Filter, GatherIsTransposeOfSplat) {
    const int w = 5, h = 4;
    for (FilterType type : all_types) {
        const Filter f{type, 1.3f};
        std::vector<float> weights(w * h), d_image(4 * w * h);
        for (int i = 0; i < w * h; i++) {
            weights[i] = i % 7 == 3 ? 0.f : 0.5f + 0.1f * i;  // some pixels never reached
            for (int c = 0; c < 4; c++) {
                d_image[4 * i + c] = std::sin(1.7f * i + c);
            }
        }
        const Vector2f pt(2.3f, 1.8f);
        const Vector4f color(0.2f, -0.7f, 0.4f, 0.9f);
        const Vector4f g = gather_d_color(f, d_image.data(), weights.data(), w, h, pt);
        const double lhs = double(g.x) * color.x + double(g.y) * color.y + double(g.z) * color.z +
                           double(g.w) * color.w;
        double rhs = 0;
        for_each_footprint_pixel(f.radius, w, h, int(pt.x), int(pt.y), pt, [&](int q, float xc, float yc) {
            if (weights[q] > 0) {
                const double s = compute_filter_weight(f, xc, yc) / weights[q];
                for (int c = 0; c < 4; c++) {
                    rhs += s * d_image[4 * q + c] * color[c];
                }
            }
        });
        EXPECT_NEAR(lhs, rhs, 1e-5) << name(type);
        EXPECT_NE(lhs, 0.0);
    }
    // Only unreached pixels in the footprint: zero.
    std::vector<float> zeros(w * h, 0.f), d_image(4 * w * h, 1.f);
    const Vector4f g = gather_d_color(Filter{FilterType::Box, 0.5f}, d_image.data(), zeros.data(), w, h,
                                      Vector2f(1.5f, 1.5f));
    EXPECT_EQ(g, Vector4f(0.f, 0.f, 0.f, 0.f));
}

// The sides of a pixel's support that samples can cross, clipped to the image.
TEST(Filter, SupportEdgeInsideTheImage) {
    struct Case {
        float r;
        int qx, qy;
        int sides;
        float length;
    };
    const Case cases[] = {
        {0.5f, 3, 2, 4, 4.f},    // interior: the whole perimeter 8r
        {1.3f, 3, 2, 4, 10.4f},
        {0.5f, 0, 0, 4, 4.f},    // sides on the image border are kept
        {1.f, 0, 0, 2, 3.f},     // right and bottom, each from the border to 1.5
        {1.f, 7, 4, 2, 3.f},     // the opposite corner of an 8 x 5 image
        {20.f, 3, 2, 0, 0.f},    // a support larger than the image has no side in it
    };
    for (const Case& c : cases) {
        const SupportEdge edge(c.r, c.qx, c.qy, 8, 5);
        EXPECT_EQ(edge.count, c.sides) << c.r << " " << c.qx << " " << c.qy;
        EXPECT_FLOAT_EQ(edge.total_length, c.length) << c.r << " " << c.qx << " " << c.qy;
        for (int k = 0; k < (edge.count > 0 ? 16 : 0); k++) {
            int side;
            const Vector2f p = edge.point_at((k + 0.5f) / 16.f * edge.total_length, side);
            EXPECT_TRUE(p.x >= 0.f && p.x <= 8.f && p.y >= 0.f && p.y <= 5.f);
            const float dx = std::fabs(p.x - (c.qx + 0.5f)), dy = std::fabs(p.y - (c.qy + 0.5f));
            EXPECT_FLOAT_EQ(std::max(dx, dy), c.r);  // on the square's outline
        }
    }
}

}  // namespace

// The boundary gather against a sum over every pixel of the image in row order (the
// order of any walk over a footprint), bit for bit: points inside pixels, on pixel sides
// and corners, a float step either side of a support edge, at the image's borders;
// derivatives of both signs and signed zeros, pixels no sample reached.
TEST(Filter, BoundaryGatherEqualsTheSumOverTheWholeImageBitForBit) {
    const int w = 9, h = 7;
    std::vector<float> weights(w * h), d_image(4 * w * h);
    for (int i = 0; i < w * h; i++) {
        weights[i] = i % 5 == 2 ? 0.f : 0.3f + 0.07f * float(i % 11);
        for (int c = 0; c < 4; c++) {
            d_image[4 * i + c] = (i + c) % 6 == 0 ? -0.f : std::sin(2.3f * float(i) + 1.1f * float(c));
        }
    }
    const auto step = [](float v, float to) { return std::nextafter(v, to); };
    std::vector<Vector2f> points = {{4.3f, 3.6f}, {4.f, 3.f},  {4.5f, 3.5f}, {0.f, 0.f},    {8.999f, 6.999f},
                                    {0.2f, 6.5f}, {7.f, 0.4f}, {2.f, 5.75f}, {1.25f, 2.25f}};
    for (float r : radii) {
        // A float step inside and outside the support edge of pixel (4, 3) and its neighbours.
        for (float edge : {4.5f - r, 4.5f + r, 3.5f - r, 5.5f + r}) {
            if (edge > 0.f && edge < float(w)) {
                points.push_back(Vector2f(step(edge, 0.f), 3.2f));
                points.push_back(Vector2f(step(edge, 10.f), step(edge, 0.f)));
            }
        }
    }
    for (FilterType type : all_types) {
        for (float r : radii) {
            const Filter f{type, r};
            for (const Vector2f& pt : points) {
                Vector4f expected(0.f, 0.f, 0.f, 0.f);
                for (int q = 0; q < w * h; q++) {
                    const float xc = float(q % w) + 0.5f - pt.x, yc = float(q / w) + 0.5f - pt.y;
                    if (weights[q] > 0) {
                        const float s = compute_filter_weight_at_boundary(f, xc, yc) / weights[q];
                        expected += s * Vector4f(d_image[4 * q], d_image[4 * q + 1], d_image[4 * q + 2],
                                                 d_image[4 * q + 3]);
                    }
                }
                const Vector4f got = gather_d_color_at_boundary(f, d_image.data(), weights.data(), w, h, pt);
                for (int c = 0; c < 4; c++) {
                    EXPECT_EQ(std::signbit(got[c]), std::signbit(expected[c]));
                    EXPECT_EQ(got[c], expected[c]) << name(type) << " r=" << r << " at (" << pt.x << ", " << pt.y
                                                   << ") channel " << c;
                }
            }
        }
    }
}
