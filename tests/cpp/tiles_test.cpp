// Tiled colour queries against the direct walk of the group hierarchy on random scenes:
// every sample of every pixel gets the same colour, bit for bit (so the same layers in
// the same order), and the same answer to an edge query about one shape, with overlapping fills, strokes, even-odd groups, open paths,
// transformed groups and images whose size differs from the canvas. The tiles must also
// settle some of the fills (and find whole tiles covered), or they would be useless.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/circle_row_spans.h"
#include "engine/pixel_color.h"
#include "engine/tiles.h"
#include "geometry/compute_distance.h"
#include "random_paints.h"
#include "scene_builder.h"
#include "shading/sample_color.h"

namespace {

std::unique_ptr<Scene> random_scene(std::mt19937& rng, int size, bool clips = false, bool gradients = false) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    SceneBuilder b(size, size);
    int paints = 0;
    auto colour = [&] {
        if (gradients && paints++ % 3 != 0) {
            return random_gradient(b, rng, size);
        }
        return b.constant(Vector4f(u(rng), u(rng), u(rng), 0.3f + 0.7f * u(rng)));
    };
    for (int i = 0; i < 24; i++) {
        const Vector2f c(u(rng) * size, u(rng) * size);
        const float r = (0.05f + 0.3f * u(rng)) * size;
        int shape;
        switch (i % 5) {
            case 0: shape = b.add_circle(r, c, 1.5f); break;
            case 1: shape = b.add_rect(c - Vector2f(r, 0.6f * r), c + Vector2f(0.8f * r, r), 1.f); break;
            case 2: shape = b.add_ellipse(Vector2f(r, 0.5f * r), c, 2.f); break;
            default: {
                // A blob of cubics (closed) or a quadratic-and-line zigzag (open on odd i).
                PathDesc d;
                const int n = 3 + i % 4;
                for (int k = 0; k < 3 * n; k++) {
                    const float a = 6.2831853f * (float(k) + u(rng)) / float(3 * n);
                    const float rr = r * (0.5f + u(rng));
                    d.points.push_back(c.x + rr * std::cos(a));
                    d.points.push_back(c.y + rr * std::sin(a));
                }
                d.kinds.assign(size_t(n), 2);
                if (i % 2 == 1) {
                    d.kinds.assign(size_t(n), 1);
                    d.points.resize(size_t(2 * (2 * n + 1)));
                    d.closed = false;
                }
                if (i % 8 == 3) {
                    // Stroked with a per-point thickness instead of its stroke width.
                    for (int k = 0; k < d.num_points(); k++) d.thickness.push_back(0.5f + 3.f * u(rng));
                }
                shape = b.add_path(d, 1.f);
            }
        }
        Matrix3x3f m = Matrix3x3f::identity();
        if (i % 3 == 0) {
            // Rotation by a about c, with some shear.
            const float a = u(rng) * 3.f, ca = std::cos(a), sa = std::sin(a);
            m = Matrix3x3f(ca, -sa + 0.2f, c.x - ca * c.x + sa * c.y, sa, ca, c.y - sa * c.x - ca * c.y, 0, 0, 1);
        }
        const bool stroke = i % 4 == 3;
        b.add_group({shape}, colour(), stroke ? colour() : PaintRef{}, i % 6 == 5, m);
        if (i % 8 == 7) {
            // Square caps and miter tips reach past the stroke radius.
            b.groups.back().stroke_cap = StrokeCap::Square;
            b.groups.back().stroke_join = StrokeJoin::Miter;
        }
    }
    if (clips) {
        // Every third group clipped by an earlier one (itself clipped at times: nested
        // regions), some clip groups without paint.
        for (int i = 3; i < int(b.groups.size()); i += 3) {
            b.groups[size_t(i)].clip_group_id = i - 1 - i % 2;
        }
        for (int i = 1; i < int(b.groups.size()); i += 6) {
            b.groups[size_t(i)].fill_color = nullptr;
            b.groups[size_t(i)].stroke_color = nullptr;
        }
    }
    b.filter = Filter{FilterType::Box, 0.5f};
    return b.build();
}

// The tile's layers narrowed, as the forward pixel pass does, to the pixel's row of the
// tile and then to pixel (x, y) of an image x image pixel image, with `first` (a
// normalised point of the pixel) standing for its first sample; and the colour they give
// at `npt`. Counts the tile's per-sample layers the pixel settles, and the fills and strokes left
// to a per-sample test with a segment or candidate list of the pixel's own.
struct NarrowedPixel {
    UninitializedArray<PixelLayer, max_hit_shapes> tile_layers, strip_layers, layers;
    UninitializedArray<const StrokeCandidate*, 4096> strip_candidates;
    UninitializedArray<const StrokeCandidate*, 1024> candidates;
    UninitializedArray<const CrossingSegment*, 4096> strip_segments;
    UninitializedArray<const CrossingSegment*, 1024> segments;
    UninitializedArray<PixelCrossings, kPixelCrossingsCapacity> pixel_sets;
    UninitializedArray<RowBand, kRowBandCapacity> row_bands;
    int count = 0;
    bool any_test = false;
};

// With `pixel_sets`, fills also keep their crossing sets narrowed to the pixel.
void narrow(const SceneData& sd, const SceneTiles& tiles, int image, int x, int y, const Vector2f& first,
            NarrowedPixel& out, int& settled, int* listed_lists = nullptr, bool pixel_sets = false) {
    const int tile = tiles.tile_of_pixel(x, y);
    const float c = float(sd.canvas_width) / float(image);
    const int x0 = (x / tiles.tile_pixels) * tiles.tile_pixels, x1 = std::min(image, x0 + tiles.tile_pixels);
    const AABB strip(Vector2f(float(x0) * c, float(y) * c), Vector2f(float(x1) * c, float(y + 1) * c));
    const AABB box(Vector2f(float(x) * c, float(y) * c), Vector2f(float(x + 1) * c, float(y + 1) * c));
    const Vector2f first_canvas(first.x * float(sd.canvas_width), first.y * float(sd.canvas_height));
    const int n = tile_pixel_layers(sd, tiles.begin(tile), tiles.end(tile), out.tile_layers.data(), max_hit_shapes);
    ASSERT_GE(n, 0);
    CandidatePool strip_pool{out.strip_candidates.data(), 4096, 0}, pool{out.candidates.data(), 1024, 0};
    SegmentPool strip_segments{out.strip_segments.data(), 4096, 0}, segments{out.segments.data(), 1024, 0};
    bool strip_test = false;
    const int m = narrow_layers(sd, out.tile_layers.data(), out.tile_layers.data() + n, strip, first_canvas,
                                out.strip_layers.data(), max_hit_shapes, strip_test, &strip_pool, &strip_segments);
    ASSERT_GE(m, 0);
    PixelCrossingsPool sets{out.pixel_sets.data(), kPixelCrossingsCapacity, 0, out.row_bands.data(), kRowBandCapacity,
                            0};
    out.count = narrow_layers(sd, out.strip_layers.data(), out.strip_layers.data() + m, box, first_canvas,
                              out.layers.data(), max_hit_shapes, out.any_test, &pool, &segments,
                              pixel_sets ? &sets : nullptr);
    ASSERT_GE(out.count, 0);
    for (int i = 0; i < out.count; i++) {
        const PixelLayer& l = out.layers[i];
        settled += (l.layer->fill == TileFill::Test && l.fill != TileFill::Test) ||
                   (l.layer->test_stroke && l.stroke != TileFill::Test);
        if (listed_lists != nullptr) {
            *listed_lists += l.stroke == TileFill::Test && l.stroke_begin != nullptr;
            *listed_lists += l.fill == TileFill::Test && l.segments_begin != nullptr;
        }
    }
}

Vector4f narrowed_colour(const SceneData& sd, const NarrowedPixel& p, const Vector4f& background,
                         const Vector2f& npt) {
    return sample_color_in_pixel(sd, p.layers.data(), p.layers.data() + p.count, &background, npt);
}

void expect_tiles_equal_direct(bool clips) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    int covers = 0, settled = 0, listed = 0, hits = 0, pixel_settled = 0, whole_pixels = 0, settled_colours = 0;
    int pixel_set_samples = 0, folded = 0, kept_rows = 0;
    for (int trial = 0; trial < 6; trial++) {
        const int canvas = 96;
        const auto scene = random_scene(rng, canvas, clips);
        const SceneData sd = get_scene_data(*scene);
        const int image = trial % 2 == 0 ? 96 : 61;  // the canvas scaled onto the image
        const SceneTiles tiles = build_scene_tiles(sd, image, image, trial < 3 ? 16 : 8);
        for (const TileLayer& l : tiles.layers) {
            listed++;
            settled += l.fill != TileFill::Test;
            covers += l.fill == TileFill::Covers;
        }
        const Vector4f background(0.2f, 0.3f, 0.4f, 1.f);
        for (int y = 0; y < image; y++) {
            for (int x = 0; x < image; x++) {
                const int tile = tiles.tile_of_pixel(x, y);
                NarrowedPixel pixel, with_sets;
                for (int s = 0; s < 3; s++) {
                    const Vector2f npt((float(x) + u(rng)) / float(image), (float(y) + u(rng)) / float(image));
                    if (s == 0) {
                        narrow(sd, tiles, image, x, y, npt, pixel, pixel_settled);
                        whole_pixels += !pixel.any_test;
                        int unused = 0;
                        narrow(sd, tiles, image, x, y, npt, with_sets, unused, nullptr, true);
                    }
                    // Crossing sets narrowed to the pixel give every sample the winding
                    // number of the tile's set, with fewer segments to count.
                    const Vector2f canvas_pt(npt.x * float(sd.canvas_width), npt.y * float(sd.canvas_height));
                    for (int i = 0; i < with_sets.count; i++) {
                        const PixelLayer& l = with_sets.layers[i];
                        if (l.pixel_fill == nullptr) {
                            continue;
                        }
                        const PixelCrossings& p = *l.pixel_fill;
                        const Vector2f local =
                            shape_space_point(sd.shape_groups[l.layer->group_id].canvas_to_shape, canvas_pt);
                        const TileCrossings& set = *l.layer->crossings;
                        ASSERT_EQ(tile_winding_number(sd, p.corner, p.segments_begin, p.segments_end, local),
                                  tile_winding_number(sd, set, local))
                            << "trial " << trial << " pixel " << x << ", " << y << " group " << l.layer->group_id;
                        if (s == 0) {
                            // All of the pixel's points at once: random ones, and (for
                            // untransformed groups) points on the rows of the set's vertices.
                            const ShapeGroup& group = sd.shape_groups[l.layer->group_id];
                            const float c = float(sd.canvas_width) / float(image);
                            Vector2f pts[24], locals[24];
                            int m = 0;
                            for (const float* r = set.vertex_rows_begin; r != set.vertex_rows_end && m < 8; r++) {
                                if (group.canvas_to_shape == Matrix3x3f::identity() && *r >= float(y) * c &&
                                    *r <= float(y + 1) * c) {
                                    pts[m++] = Vector2f((float(x) + u(rng)) * c, *r);
                                }
                            }
                            while (m < 24) {
                                pts[m++] = Vector2f((float(x) + u(rng)) * c, (float(y) + u(rng)) * c);
                            }
                            uint64_t which = 0;
                            for (int i = 0; i < m; i++) {
                                locals[i] = shape_space_point(group.canvas_to_shape, pts[i]);
                                which |= uint64_t(u(rng) < 0.8f) << i;
                            }
                            const uint64_t mask = tile_inside_mask(sd, l.layer->group_id, p.corner, p.segments_begin,
                                                                   p.segments_end, pts, locals, m, which, p.bands);
                            for (int i = 0; i < m; i++) {
                                const bool expected = ((which >> i) & 1) &&
                                                      tile_is_inside(sd, l.layer->group_id, set, pts[i], locals[i]);
                                ASSERT_EQ(((mask >> i) & 1) != 0, expected)
                                    << "trial " << trial << " pixel " << x << ", " << y << " point " << i;
                            }
                        }
                        if (s == 0 && sd.shape_groups[l.layer->group_id].canvas_to_shape == Matrix3x3f::identity()) {
                            // A sample on the row of a vertex takes the direct test: the pixel's
                            // set must keep every vertex row within the pixel's rows.
                            const float c = float(sd.canvas_width) / float(image);
                            for (const float* r = set.vertex_rows_begin; r != set.vertex_rows_end; r++) {
                                if (*r >= float(y) * c && *r <= float(y + 1) * c) {
                                    ASSERT_NE(std::find(p.corner.vertex_rows_begin, p.corner.vertex_rows_end, *r),
                                              p.corner.vertex_rows_end)
                                        << "trial " << trial << " pixel " << x << ", " << y;
                                    kept_rows++;
                                }
                            }
                        }
                        pixel_set_samples++;
                        const long kept = p.segments_end - p.segments_begin;
                        folded += (l.segments_begin != nullptr ? l.segments_end - l.segments_begin
                                                               : set.segments_end - set.segments_begin) > kept;
                    }
                    const Vector4f with_sets_colour = narrowed_colour(sd, with_sets, background, npt);
                    const Vector4f direct = sample_color(sd, &background, npt, nullptr, nullptr, nullptr, nullptr);
                    // A pixel with nothing left to test has one colour, composited once.
                    Vector4f settled;
                    if (settled_constant_colour(sd, pixel.layers.data(), pixel.layers.data() + pixel.count,
                                                &background, settled)) {
                        ASSERT_FALSE(pixel.any_test);
                        ASSERT_EQ(std::memcmp(&direct, &settled, sizeof(Vector4f)), 0)
                            << "trial " << trial << " pixel " << x << ", " << y << " settled";
                        settled_colours++;
                    }
                    const Vector4f tiled = sample_color_in_tile(sd, tiles.begin(tile), tiles.end(tile), &background,
                                                                npt, nullptr, nullptr, nullptr, nullptr);
                    const Vector4f narrowed = narrowed_colour(sd, pixel, background, npt);
                    ASSERT_EQ(std::memcmp(&direct, &narrowed, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << " narrowed to the pixel";
                    ASSERT_EQ(std::memcmp(&direct, &with_sets_colour, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << " with crossing sets of the pixel";
                    // The edge kernel's query about one shape of one group.
                    const int g = int(u(rng) * float(sd.num_shape_groups)) % sd.num_shape_groups;
                    EdgeQuery direct_query{g, sd.shape_groups[g].shape_ids[0], false};
                    EdgeQuery tiled_query = direct_query;
                    const Vector4f direct_q = sample_color(sd, &background, npt, nullptr, &direct_query, nullptr, nullptr);
                    const Vector4f tiled_q = sample_color_in_tile(sd, tiles.begin(tile), tiles.end(tile), &background,
                                                                  npt, nullptr, &tiled_query, nullptr, nullptr);
                    ASSERT_EQ(direct_query.hit, tiled_query.hit) << "trial " << trial << " pixel " << x << ", " << y;
                    ASSERT_EQ(std::memcmp(&direct_q, &tiled_q, sizeof(Vector4f)), 0);
                    hits += direct_query.hit;
                    ASSERT_EQ(std::memcmp(&direct, &tiled, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << ": direct (" << direct.x << ", "
                        << direct.y << ", " << direct.z << ", " << direct.w << ") tiled (" << tiled.x << ", "
                        << tiled.y << ", " << tiled.z << ", " << tiled.w << ")";
                }
            }
        }
    }
    EXPECT_GT(settled, listed / 10);
    EXPECT_GT(covers, 50);
    EXPECT_GT(hits, 1000);
    // Pixels settle most of what their tiles leave open, and many need no test at all.
    EXPECT_GT(pixel_settled, 10000);
    EXPECT_GT(whole_pixels, 2000);
    EXPECT_GT(settled_colours, 3 * 2000);
    EXPECT_GT(folded, pixel_set_samples / 10);
    EXPECT_GT(kept_rows, 10);
}

TEST(Tiles, TiledColoursEqualDirectColours) { expect_tiles_equal_direct(false); }

TEST(Tiles, ClippedGroupsGetTheSameLayersThroughTheTiles) { expect_tiles_equal_direct(true); }

// A batch's shape-space points against shape_space_point's, bit for bit: affine,
// projective and w != 1 transforms, random points and points that are not finite or
// overflow in the transform.
TEST(Tiles, ShapeSpaceMapGivesShapeSpacePoints) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const Matrix3x3f transforms[] = {
        Matrix3x3f::identity(),
        Matrix3x3f(0.83f, -0.37f, 12.3f, 0.41f, 1.7f, -40.1f, 0.f, 0.f, 1.f),
        Matrix3x3f(0.83f, -0.37f, 12.3f, 0.41f, 1.7f, -40.1f, 0.002f, -0.001f, 1.f),
        Matrix3x3f(2.f, 0.f, 1.f, 0.f, 2.f, 1.f, 0.f, 0.f, 2.f),
        Matrix3x3f(3e30f, 1e-30f, 7.f, -5e29f, 1.f, 0.f, 0.f, 0.f, 1.f),
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Vector2f> pts = {Vector2f(inf, 1.f), Vector2f(1.f, -inf), Vector2f(std::nanf(""), 0.f),
                                 Vector2f(3e38f, 3e38f), Vector2f(0.f, 0.f)};
    for (int i = 0; i < 200; i++) {
        pts.emplace_back(100.f * u(rng), 100.f * u(rng));
    }
    for (int k = 0; k < 5; k++) {
        const ShapeSpaceMap map(transforms[k]);
        EXPECT_EQ(map.affine, k != 2 && k != 3);
        for (const Vector2f& pt : pts) {
            const Vector2f got = map(pt), want = shape_space_point(transforms[k], pt);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof(Vector2f)), 0)
                << "transform " << k << " point " << pt.x << ", " << pt.y << ": " << got.x << ", " << got.y
                << " want " << want.x << ", " << want.y;
        }
    }
}

// A pixel's one settled colour against composite_collected of the layers collected at
// points of the pixel, bit for bit, over opaque, translucent and no backgrounds, on
// random constant-paint scenes (with and without clips) and on squares covering whole
// tiles under clip circles that end inside them; its lists also reversed, which it must
// refuse (or composite as they sort) rather than composite out of order.
TEST(Tiles, SettledPixelColourIsTheCompositeAtEachOfItsPoints) {
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const Vector4f backgrounds[] = {Vector4f(0.2f, 0.3f, 0.4f, 1.f), Vector4f(0.2f, 0.3f, 0.4f, 0.6f)};
    int settled = 0, refused_tests = 0, refused_order = 0;
    for (int trial = 0; trial < 3; trial++) {
        const int canvas = 96;
        std::unique_ptr<Scene> scene;
        if (trial < 2) {
            scene = random_scene(rng, canvas, trial == 1);
        } else {
            SceneBuilder b(canvas, canvas);
            const int clip = b.add_group({b.add_circle(30.f, Vector2f(40.f, 50.f), 1.f)}, PaintRef{});
            b.add_group({b.add_rect(Vector2f(2.f, 2.f), Vector2f(94.f, 94.f), 1.f)},
                        b.constant(Vector4f(0.9f, 0.1f, 0.3f, 0.7f)));
            b.groups.back().clip_group_id = clip;
            b.add_group({b.add_rect(Vector2f(20.f, 20.f), Vector2f(80.f, 90.f), 1.f)},
                        b.constant(Vector4f(0.5f, 0.2f, 0.1f, 0.5f)));
            b.filter = Filter{FilterType::Box, 0.5f};
            scene = b.build();
        }
        const SceneData sd = get_scene_data(*scene);
        const int image = 96;
        const SceneTiles tiles = build_scene_tiles(sd, image, image, 16);
        for (int y = 0; y < image; y++) {
            for (int x = 0; x < image; x++) {
                Vector2f npts[3];
                for (Vector2f& npt : npts) {
                    npt = Vector2f((float(x) + u(rng)) / float(image), (float(y) + u(rng)) / float(image));
                }
                NarrowedPixel pixel;
                int unused = 0;
                narrow(sd, tiles, image, x, y, npts[0], pixel, unused);
                UninitializedArray<PixelLayer, max_hit_shapes> reversed;
                for (int i = 0; i < pixel.count; i++) {
                    reversed[i] = pixel.layers[pixel.count - 1 - i];
                }
                const PixelLayer* lists[] = {pixel.layers.data(), reversed.data()};
                for (int order = 0; order < 2; order++) {
                    for (int b = 0; b < 3; b++) {
                        const Vector4f* background = b < 2 ? &backgrounds[b] : nullptr;
                        Vector4f colour;
                        if (!settled_constant_colour(sd, lists[order], lists[order] + pixel.count, background,
                                                     colour)) {
                            (pixel.any_test ? refused_tests : refused_order) += b == 0;
                            continue;
                        }
                        settled += order == 0;
                        for (const Vector2f& npt : npts) {
                            const Vector2f pt(npt.x * float(canvas), npt.y * float(canvas));
                            sample_color_detail::LayerList layers;
                            collect_pixel_layers(sd, lists[order], lists[order] + pixel.count, pt, layers);
                            const Vector4f want = sample_color_detail::composite_collected(
                                sd, background, pt, nullptr, nullptr, nullptr, nullptr, layers.fragments.data(),
                                layers.count, layers.overflow);
                            ASSERT_EQ(std::memcmp(&colour, &want, sizeof(Vector4f)), 0)
                                << "trial " << trial << " pixel " << x << ", " << y << " order " << order
                                << " background " << b << ": settled " << colour << " composite " << want;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(settled, 3 * 5000);
    EXPECT_GT(refused_tests, 2000);
    EXPECT_GT(refused_order, 1000);
}

// The paints of a narrowed pixel evaluated for all its samples together: every sample's
// colour equals sample_color_in_pixel's and the direct colour, bit for bit, for batches of
// 1 to 64 samples, with gradient and constant paints, strokes, clips and layers that keep
// per-sample tests or are settled for the whole pixel; also scenes of constant paints
// alone, whose samples are composited once per set of samples the same layers cover.
TEST(Tiles, PixelPaintsGiveEachSamplesColour) {
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    int batched_pixels = 0, tested_pixels = 0, settled_pixels = 0, constant_tested_pixels = 0;
    const int batch_sizes[] = {1, 5, 16, 64};
    int non_finite = 0, constant_non_finite = 0;
    for (int trial = 0; trial < 9; trial++) {
        const int canvas = 96;
        std::unique_ptr<Scene> scene;
        const bool huge = trial == 5 || trial == 8;
        if (trial < 4) {
            scene = random_scene(rng, canvas, trial % 2 == 1, true);
        } else if (trial == 6 || trial == 7) {
            scene = random_scene(rng, canvas, trial == 7, false);
        } else if (trial == 5) {
            // The largest finite stop colours, over a transparent background: where their
            // compositing rounds past the float range the samples fall back to the
            // background (and the render reports it).
            const float m = std::numeric_limits<float>::max();
            SceneBuilder b(canvas, canvas);
            b.add_group({b.add_circle(40.f, Vector2f(40.f, 40.f), 1.f)},
                        b.linear(Vector2f(0.f, 0.f), Vector2f(96.f, 96.f), {0.f, 1.f},
                                 {m, m, 1, 0.3f, m, m, 0, 0.9f}));
            b.add_group({b.add_circle(40.f, Vector2f(60.f, 55.f), 1.f)},
                        b.linear(Vector2f(96.f, 0.f), Vector2f(0.f, 96.f), {0.f, 1.f},
                                 {m, m, m, 0.7f, m, 0, m, 0.2f}));
            b.filter = Filter{FilterType::Box, 0.5f};
            scene = b.build();
        } else if (trial == 8) {
            // The same with the largest finite constant colours.
            const float m = std::numeric_limits<float>::max();
            SceneBuilder b(canvas, canvas);
            b.add_group({b.add_circle(40.f, Vector2f(40.f, 40.f), 1.f)}, b.constant(Vector4f(m, m, 1, 0.3f)));
            b.add_group({b.add_circle(40.f, Vector2f(60.f, 55.f), 1.f)}, b.constant(Vector4f(m, 0, m, 0.7f)));
            b.filter = Filter{FilterType::Box, 0.5f};
            scene = b.build();
        } else {
            // Gradient squares covering whole tiles whose clip circles end inside them.
            SceneBuilder b(canvas, canvas);
            const int clip = b.add_group({b.add_circle(30.f, Vector2f(40.f, 50.f), 1.f)}, PaintRef{});
            b.add_group({b.add_rect(Vector2f(2.f, 2.f), Vector2f(94.f, 94.f), 1.f)},
                        b.linear(Vector2f(0.f, 10.f), Vector2f(96.f, 80.f), {0.2f, 0.5f, 0.9f},
                                 {1, 0, 0, 0.8f, 0, 1, 0, 0.6f, 0, 0, 1, 0.9f}));
            b.groups.back().clip_group_id = clip;
            b.add_group({b.add_rect(Vector2f(20.f, 20.f), Vector2f(80.f, 90.f), 1.f)},
                        b.constant(Vector4f(0.5f, 0.2f, 0.1f, 0.5f)),
                        b.linear(Vector2f(20.f, 20.f), Vector2f(30.f, 90.f), {0.f, 1.f}, {1, 1, 0, 1, 0, 1, 1, 0.5f}));
            b.groups.back().clip_group_id = clip;
            b.filter = Filter{FilterType::Box, 0.5f};
            scene = b.build();
        }
        const SceneData sd = get_scene_data(*scene);
        const int image = trial < 2 || trial == 4 || trial == 5 || trial >= 7 ? 96 : 61;
        const SceneTiles tiles = build_scene_tiles(sd, image, image, 16);
        // A translucent background on the constant scenes: a sample nothing covers keeps it
        // as it is, where unpremultiplying it would change it.
        const Vector4f background = huge                        ? Vector4f(0.f, 0.f, 0.f, 0.f)
                                    : trial == 6 || trial == 7 ? Vector4f(0.2f, 0.3f, 0.4f, 0.6f)
                                                               : Vector4f(0.2f, 0.3f, 0.4f, 1.f);
        for (int y = 0; y < image; y++) {
            for (int x = 0; x < image; x++) {
                const int n = batch_sizes[(x + 3 * y) % 4];
                Vector2f npts[PixelPaints::max_batch];
                for (int i = 0; i < n; i++) {
                    npts[i] = Vector2f((float(x) + u(rng)) / float(image), (float(y) + u(rng)) / float(image));
                }
                NarrowedPixel pixel;
                int settled = 0;
                narrow(sd, tiles, image, x, y, npts[0], pixel, settled);
                PixelPaints paints;
                if (!paints.collect(sd, pixel.layers.data(), pixel.layers.data() + pixel.count)) {
                    continue;
                }
                batched_pixels++;
                tested_pixels += paints.any_tested;
                settled_pixels += !paints.any_tested && paints.count > 0;
                constant_tested_pixels += paints.any_tested && paints.constant_prefix == paints.count;
                Vector4f batch[PixelPaints::max_batch];
                paints.colors_at(sd, &background, npts, n, batch);
                for (int i = 0; i < n; i++) {
                    const Vector4f narrowed = narrowed_colour(sd, pixel, background, npts[i]);
                    const Vector4f direct = sample_color(sd, &background, npts[i], nullptr, nullptr, nullptr, nullptr);
                    ASSERT_EQ(std::memcmp(&batch[i], &narrowed, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << " sample " << i << " of " << n
                        << ": batched (" << batch[i].x << ", " << batch[i].y << ", " << batch[i].z << ", "
                        << batch[i].w << ") one by one (" << narrowed.x << ", " << narrowed.y << ", " << narrowed.z
                        << ", " << narrowed.w << ")";
                    ASSERT_EQ(std::memcmp(&batch[i], &direct, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << " sample " << i;
                    const bool fell_back =
                        huge && std::memcmp(&batch[i], &background, sizeof(Vector4f)) == 0 && paints.count > 0;
                    (trial == 5 ? non_finite : constant_non_finite) += fell_back;
                }
            }
        }
    }
    EXPECT_GT(tested_pixels, 3000);
    EXPECT_GT(settled_pixels, 2000);
    EXPECT_GT(batched_pixels, 4 * 61 * 61);
    EXPECT_GT(non_finite, 1000);
    EXPECT_GT(constant_non_finite, 1000);
    EXPECT_GT(constant_tested_pixels, 1500);
}

// Closed cubic blobs like the benchmark's, some of them rotated, several sharing a
// group (nonzero and even-odd), with quadratic and line segments mixed in: the fills
// the tiles answer from their crossing sets. With `stroked`, most groups also draw a
// round stroke of their own radius, which the tiles answer from their stroke candidates.
std::unique_ptr<Scene> random_blobs(std::mt19937& rng, int size, int count, bool stroked) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    SceneBuilder b(size, size);
    std::vector<int> pending;
    for (int i = 0; i < count; i++) {
        const Vector2f c(u(rng) * size, u(rng) * size);
        const float r = (0.04f + 0.25f * u(rng)) * size;
        const int n = 3 + i % 6;
        PathDesc d;
        std::vector<float> angles;
        for (int k = 0; k < 3 * n; k++) angles.push_back(6.2831853f * u(rng));
        std::sort(angles.begin(), angles.end());
        for (const float a : angles) {
            const float rr = r * (0.6f + 0.8f * u(rng));
            d.points.push_back(c.x + rr * std::cos(a));
            d.points.push_back(c.y + rr * std::sin(a));
        }
        d.kinds.assign(size_t(n), 2);
        if (i % 7 == 2) {
            // Lines and quadratics: 3 n points hold n / 3 cubics' worth of other segments.
            d.kinds.assign(size_t(n), 2);
            d.kinds[0] = 0;
            d.kinds[1] = 1;
            d.points.resize(d.points.size() - 6);
        }
        pending.push_back(b.add_path(d, stroked ? 0.3f + 4.f * u(rng) : 0.f));
        if (i % 4 == 1 && i + 1 < count) {
            continue;  // the next blob joins this group
        }
        Matrix3x3f m = Matrix3x3f::identity();
        if (i % 5 == 0) {
            const float a = u(rng) * 3.f, ca = std::cos(a), sa = std::sin(a);
            m = Matrix3x3f(ca, -sa, c.x - ca * c.x + sa * c.y, sa, ca, c.y - sa * c.x - ca * c.y, 0, 0, 1);
        }
        const PaintRef fill = b.constant(Vector4f(u(rng), u(rng), u(rng), 0.4f + 0.5f * u(rng)));
        const PaintRef stroke =
            stroked && i % 6 != 4 ? b.constant(Vector4f(u(rng), u(rng), u(rng), 0.4f + 0.5f * u(rng))) : PaintRef{};
        b.add_group(pending, stroked && i % 2 == 0 ? PaintRef{} : fill, stroke, i % 3 == 0, m);
        pending.clear();
    }
    b.filter = Filter{FilterType::Box, 0.5f};
    return b.build();
}

// Distance from a canvas point to the nearest edge of a fill (an outline) or of a stroke
// (the outline's distance equal to the stroke radius), at most `limit`.
float edge_distance(const SceneData& sd, const Vector2f& pt, float limit) {
    float best = limit;
    for (int g = 0; g < sd.num_shape_groups; g++) {
        const ShapeGroup& group = sd.shape_groups[g];
        const Vector2f local = xform_pt(group.canvas_to_shape, pt);
        for (int i = 0; i < group.num_shapes; i++) {
            const int id = group.shape_ids[i];
            const float r = group.stroke_color != nullptr ? sd.shapes[id].stroke_width : 0.f;
            ClosestPointPathInfo info;
            Vector2f q;
            if (closest_point(sd.shapes[id], sd.path_bvhs[id], local, r + limit, &info, &q)) {
                // Back to canvas units (the rotations keep lengths).
                const float d = distance(xform_pt(group.shape_to_canvas, q), pt);
                best = std::min(best, std::min(d, std::fabs(d - r)));
            }
        }
    }
    return best;
}

// Fills answered from the tiles' crossing sets and strokes from their stroke candidates:
// a sample's layers, and so its colour bit for bit, are the direct tests' except within
// 1e-4 px of an edge, where rounding may decide the other way; and most tested fills and
// strokes do use the tiles' sets.
TEST(Tiles, CrossingSetsAndStrokeCandidatesGiveTheDirectLayers) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    int with_sets = 0, tested = 0, near_edge = 0, samples = 0;
    int strokes_with_sets = 0, strokes_tested = 0, pixel_settled = 0, whole_pixels = 0, listed_lists = 0;
    for (int trial = 0; trial < 6; trial++) {
        const int canvas = 128;
        const auto scene = random_blobs(rng, canvas, 48, trial >= 2);
        const SceneData sd = get_scene_data(*scene);
        const int image = trial % 2 == 0 ? 128 : 83;
        const SceneTiles tiles = build_scene_tiles(sd, image, image, trial < 2 ? 16 : 8);
        for (const TileLayer& l : tiles.layers) {
            tested += l.fill == TileFill::Test;
            with_sets += l.crossings != nullptr;
            strokes_tested += l.test_stroke;
            strokes_with_sets += l.stroke != nullptr;
        }
        const Vector4f background(0.2f, 0.3f, 0.4f, 1.f);
        const float scale = float(canvas) / float(image);
        for (int y = 0; y < image; y++) {
            for (int x = 0; x < image; x++) {
                const int tile = tiles.tile_of_pixel(x, y);
                NarrowedPixel pixel;
                LastLayers last;  // every paint is constant here
                for (int s = 0; s < 4; s++) {
                    const Vector2f npt((float(x) + u(rng)) / float(image), (float(y) + u(rng)) / float(image));
                    if (s == 0) {
                        narrow(sd, tiles, image, x, y, npt, pixel, pixel_settled, &listed_lists);
                        whole_pixels += !pixel.any_test;
                    }
                    const Vector4f direct = sample_color(sd, &background, npt, nullptr, nullptr, nullptr, nullptr);
                    const Vector4f tiled = sample_color_in_tile(sd, tiles.begin(tile), tiles.end(tile), &background,
                                                                npt, nullptr, nullptr, nullptr, nullptr);
                    const Vector4f narrowed = narrowed_colour(sd, pixel, background, npt);
                    const Vector4f reused = sample_color_in_pixel(sd, pixel.layers.data(),
                                                                  pixel.layers.data() + pixel.count, &background, npt,
                                                                  &last);
                    ASSERT_EQ(std::memcmp(&narrowed, &reused, sizeof(Vector4f)), 0)
                        << "trial " << trial << " pixel " << x << ", " << y << ": the last sample's colour reused";
                    samples++;
                    // Narrowed to the pixel: the tile's answer, or the direct one where they differ.
                    ASSERT_TRUE(std::memcmp(&narrowed, &tiled, sizeof(Vector4f)) == 0 ||
                                std::memcmp(&narrowed, &direct, sizeof(Vector4f)) == 0)
                        << "trial " << trial << " pixel " << x << ", " << y << " narrowed to the pixel";
                    if (std::memcmp(&direct, &tiled, sizeof(Vector4f)) != 0) {
                        const Vector2f pt(npt.x * float(canvas), npt.y * float(canvas));
                        const float d = edge_distance(sd, pt, 1.f) / scale;
                        ASSERT_LT(d, 1e-4f) << "trial " << trial << " pixel " << x << ", " << y << " at (" << pt.x
                                            << ", " << pt.y << ")";
                        near_edge++;
                    }
                }
            }
        }
    }
    EXPECT_GT(with_sets, tested * 9 / 10);
    EXPECT_GT(strokes_with_sets, strokes_tested * 9 / 10);
    EXPECT_LT(near_edge, samples / 10000 + 1);
    EXPECT_GT(pixel_settled, 20000);
    EXPECT_GT(listed_lists, 1000);
    EXPECT_GT(whole_pixels, 6 * 83 * 83 / 4);
}

// Vertices of real drawings sit on whole units, and tile centres do too (a 16-unit icon
// drawn at 8 px per unit): a tile that the outline never comes near must stay empty on
// the row of a vertex where the outline passes on (a ray test counting that vertex for
// both its segments wound the row by one too many). Here the tile of pixels [16, 32)^2, [2, 4]^2 in shape units, lies in the
// mouth of a C-shaped polygon whose inner side passes through (5, 3), on the tile's
// centre row, by two lines, by two cubics, or with the vertex repeated.
TEST(Tiles, VertexOnTheTileCentreRow) {
    const std::vector<float> head = {1, 0.5f, 7, 0.5f, 7, 5.5f, 1, 5.5f, 1, 4.5f, 6, 4.5f, 6, 4};
    const std::vector<float> tail = {6, 2, 6, 1.5f, 1, 1.5f};
    struct Case {
        const char* name;
        std::vector<float> middle;  // from (6, 4) through (5, 3) to (6, 2)
        std::vector<int> kinds;     // of the segments from (6, 4) to (6, 2)
    };
    const Case cases[] = {
        {"lines", {5, 3}, {0, 0}},
        {"cubics", {5.5f, 3.8f, 5, 3.4f, 5, 3, 5, 2.6f, 5.5f, 2.2f}, {2, 2}},
        {"repeated vertex", {5, 3, 5, 3}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        PathDesc d;
        d.points = head;
        d.points.insert(d.points.end(), c.middle.begin(), c.middle.end());
        d.points.insert(d.points.end(), tail.begin(), tail.end());
        d.kinds = {0, 0, 0, 0, 0, 0};
        d.kinds.insert(d.kinds.end(), c.kinds.begin(), c.kinds.end());
        d.kinds.insert(d.kinds.end(), {0, 0, 0});
        SceneBuilder b(128, 128);
        const int shape = b.add_path(d, 1.f);
        b.add_group({shape}, b.constant(Vector4f(0.f, 0.f, 1.f, 1.f)), PaintRef{}, false,
                    Matrix3x3f(8, 0, 0, 0, 8, 0, 0, 0, 1));
        b.filter = Filter{FilterType::Box, 0.5f};
        const auto scene = b.build();
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, 128, 128);
        const int tile = tiles.tile_of_pixel(16, 16);
        const Vector4f background(1.f, 1.f, 1.f, 1.f);
        int filled = 0;
        for (int y = 16; y < 32; y++) {
            for (int x = 16; x < 32; x++) {
                const Vector2f npt((float(x) + 0.5f) / 128.f, (float(y) + 0.5f) / 128.f);
                const Vector4f tiled = sample_color_in_tile(sd, tiles.begin(tile), tiles.end(tile), &background,
                                                            npt, nullptr, nullptr, nullptr, nullptr);
                filled += tiled.x != 1.f;
            }
        }
        EXPECT_EQ(filled, 0) << c.name << ": pixels of the empty tile filled";
        // The C itself is filled (its top band).
        const int top = tiles.tile_of_pixel(40, 4);
        const Vector4f band = sample_color_in_tile(sd, tiles.begin(top), tiles.end(top), &background,
                                                   Vector2f(40.5f / 128.f, 4.5f / 128.f), nullptr, nullptr, nullptr,
                                                   nullptr);
        EXPECT_EQ(band.x, 0.f) << c.name;

        // With a small square of the same group in the tile, the tile keeps its per-sample
        // fill test, and a pixel whose first sample lies on the vertex row keeps every
        // sample's own, empty, answer.
        SceneBuilder b2(128, 128);
        PathDesc square;
        square.points = {3.5f, 2.2f, 3.9f, 2.2f, 3.9f, 2.6f, 3.5f, 2.6f};
        square.kinds = {0, 0, 0, 0};
        const int c_shape = b2.add_path(d, 1.f), square_shape = b2.add_path(square, 1.f);
        b2.add_group({c_shape, square_shape}, b2.constant(Vector4f(0.f, 0.f, 1.f, 1.f)), PaintRef{}, false,
                     Matrix3x3f(8, 0, 0, 0, 8, 0, 0, 0, 1));
        b2.filter = Filter{FilterType::Box, 0.5f};
        const auto scene2 = b2.build();
        const SceneData sd2 = get_scene_data(*scene2);
        const SceneTiles tiles2 = build_scene_tiles(sd2, 128, 128);
        int narrowed_filled = 0;
        for (int x = 16; x < 26; x++) {
            NarrowedPixel pixel;
            int settled = 0;
            narrow(sd2, tiles2, 128, x, 24, Vector2f((float(x) + 0.5f) / 128.f, 24.f / 128.f), pixel, settled);
            const Vector4f centre =
                narrowed_colour(sd2, pixel, background, Vector2f((float(x) + 0.5f) / 128.f, 24.5f / 128.f));
            narrowed_filled += centre.x != 1.f;
        }
        EXPECT_EQ(narrowed_filled, 0) << c.name << ": pixels settled from a sample on a vertex row";
    }
}

// A lone circle's fill settled along a row of pixels: every pixel the span settles gets
// the direct test's answer at every point of its closed box (the samples of a pixel lie in
// it, up to the rounding of their positions), and every pixel whose box lies more than
// 0.05 px from the outline is settled. Scaled, moved and flipped groups, images larger
// and smaller than the canvas, circles far from the origin, tiny and zero radii, and
// circles through pixel corners (integer centres with Pythagorean radii, and circles through
// a corner's canvas point as the float arithmetic rounds it, where a span without its
// margins settles a pixel whose corner the direct test answers the other way).
TEST(Tiles, CircleRowSpansSettleOnlyWhatTheDirectTestGives) {
    struct SpanCase {
        int canvas, image;
        float sx, sy, tx, ty;  // shape_to_canvas: scale, then move
        int corners;  // 1: integer centres and radii through pixel corners; 2: through rounded corners
    };
    const SpanCase cases[] = {
        {64, 64, 1.f, 1.f, 0.f, 0.f, 0},         {64, 64, 1.f, 1.f, 0.f, 0.f, 1},
        {64, 37, 1.f, 1.f, 0.f, 0.f, 0},         {32, 100, 1.f, 1.f, 0.f, 0.f, 0},
        {64, 64, 0.5f, 2.f, 3.f, -20.f, 0},      {64, 64, 1.f, -1.f, 0.f, 64.f, 1},
        {64, 64, 1.f, 1.f, -20000.f, 9000.f, 0}, {64, 64, 3.f, 0.25f, 0.f, 0.f, 0},
        {64, 37, 1.f, 1.f, 0.f, 0.f, 2},         {50, 93, 0.7f, 1.3f, 5.f, 1.f, 2},
    };
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    const int triples[][3] = {{3, 4, 5}, {6, 8, 10}, {5, 12, 13}, {8, 15, 17}, {7, 24, 25}};
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "canvas " << c.canvas << " image " << c.image << " scale " << c.sx << ", "
                                        << c.sy << " move " << c.tx << ", " << c.ty);
        SceneBuilder b(c.canvas, c.canvas);
        const Matrix3x3f to_canvas(c.sx, 0, c.tx, 0, c.sy, c.ty, 0, 0, 1);
        const Matrix3x3f to_shape = inverse(to_canvas);
        const auto corner_point = [&](int x, int y) {  // as the samples' canvas points are rounded
            return xform_pt(to_shape, Vector2f((float(x) / float(c.image)) * float(c.canvas),
                                               (float(y) / float(c.image)) * float(c.canvas)));
        };
        for (int i = 0; i < (c.corners == 2 ? 60 : 12); i++) {
            Vector2f centre(u(rng) * float(c.canvas), u(rng) * float(c.canvas));
            float r = i == 0 ? 0.f : i == 1 ? 0.3f : (0.02f + 0.4f * u(rng)) * float(c.canvas);
            Vector2f shape_centre = xform_pt(to_shape, centre);
            if (c.corners == 1) {
                shape_centre = xform_pt(to_shape, Vector2f(std::floor(centre.x), std::floor(centre.y)));
                r = float(triples[i % 5][2]);
            } else if (c.corners == 2) {
                const int x = int(u(rng) * float(c.image)), y = int(u(rng) * float(c.image));
                shape_centre = corner_point(x, y);
                const Vector2f on = corner_point(x + triples[i % 5][0], y + triples[i % 5][1]);
                r = float(std::hypot(double(on.x) - shape_centre.x, double(on.y) - shape_centre.y));
            }
            b.add_group({b.add_circle(r, shape_centre)}, b.constant(Vector4f(1, 0, 0, 1)), {}, false, to_canvas);
        }
        const auto scene = b.build();
        const SceneData sd = get_scene_data(*scene);
        const float cx = float(c.canvas) / float(c.image);
        int settled = 0, far = 0;
        for (int g = 0; g < sd.num_shape_groups; g++) {
            const TileLayer layer{g, TileFill::Test, false, false};
            const PixelLayer pl{&layer, TileFill::Test, TileFill::Missing, nullptr, nullptr, nullptr, nullptr};
            const Circle& circle = *static_cast<const Circle*>(sd.shapes[sd.shape_groups[g].shape_ids[0]].ptr);
            ASSERT_NE(circle_row_spans_detail::spanned_circle(sd, pl), nullptr);
            for (int y = 0; y < c.image; y++) {
                for (int x0 = 0; x0 < c.image; x0 += 16) {
                    const int x1 = std::min(c.image, x0 + 16);
                    const CircleRowSpan span = circle_row_span(sd, pl, x0, x1, y, cx, cx);
                    for (int x = x0; x < x1; x++) {
                        const TileFill fill = span.fill_at(x);
                        settled += fill != TileFill::Test;
                        // The pixel's distance from the outline (pixels), in double precision.
                        const auto shape_point = [&](double px, double py) {
                            return std::make_pair((px * cx - c.tx) / c.sx, (py * cx - c.ty) / c.sy);
                        };
                        const auto [ax, ay] = shape_point(x, y);
                        const auto [bx, by] = shape_point(x + 1, y + 1);
                        const double lx = std::min(ax, bx), hx = std::max(ax, bx), ly = std::min(ay, by),
                                     hy = std::max(ay, by);
                        const double ccx = circle.center.x, ccy = circle.center.y, r = std::fabs(circle.radius);
                        const double near = std::hypot(std::max({lx - ccx, ccx - hx, 0.0}),
                                                       std::max({ly - ccy, ccy - hy, 0.0}));
                        const double farthest =
                            std::hypot(std::max(ccx - lx, hx - ccx), std::max(ccy - ly, hy - ccy));
                        // 0.05 px and 0.05 canvas units (past the growth of the pixel boxes),
                        // and the rounding margin the narrowing keeps at large coordinates.
                        const double band = 0.05 * (cx + 1.0) / std::min(std::fabs(c.sx), std::fabs(c.sy)) +
                                            3e-5 * (1.0 + std::fabs(ccx) + std::fabs(ccy) + r);
                        if (near > r + band || farthest < r - band) {
                            far++;
                            ASSERT_NE(fill, TileFill::Test) << "pixel " << x << ", " << y << " of circle " << g;
                        }
                        if (fill == TileFill::Test) {
                            continue;
                        }
                        for (int i = 0; i <= 6; i++) {
                            for (int j = 0; j <= 6; j++) {
                                const Vector2f pixel_pt(float(x) + float(i) / 6.f, float(y) + float(j) / 6.f);
                                const Vector2f pt((pixel_pt.x / float(c.image)) * float(c.canvas),
                                                  (pixel_pt.y / float(c.image)) * float(c.canvas));
                                ASSERT_EQ(is_inside(sd, g, pt, nullptr), fill == TileFill::Covers)
                                    << "circle " << g << " pixel " << x << ", " << y << " point " << i << ", " << j;
                            }
                        }
                    }
                }
            }
        }
        EXPECT_GE(settled, far);
        EXPECT_GT(far, c.image * c.image);
    }
}

// The render pass claims pixel rows by their tile rows' work: every row exactly once, the
// rows of a tile row together and in order, and a tile row that alone holds shapes (a
// circle's band across the image) before every empty one, on images whose height is and
// is not a whole number of tiles.
TEST(Tiles, PixelRowsByFallingWorkArePermutationsThatPutBusyTileRowsFirst) {
    for (const int height : {16, 37, 128, 5}) {
        SCOPED_TRACE(testing::Message() << "height " << height);
        const int width = 64;
        SceneBuilder b(width, height);
        const float band_y = float(std::min(height - 1, 20));  // in the second tile row when there is one
        b.add_group({b.add_circle(3.f, Vector2f(30.f, band_y), 1.f)}, b.constant(Vector4f(1.f, 0.f, 0.f, 1.f)));
        b.filter = Filter{FilterType::Box, 0.5f};
        const auto scene = b.build();
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, width, height);
        const std::vector<int> rows = pixel_rows_by_falling_work(tiles, height);
        ASSERT_EQ(int(rows.size()), height);
        std::vector<int> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        for (int y = 0; y < height; y++) ASSERT_EQ(sorted[size_t(y)], y);
        for (size_t i = 1; i < rows.size(); i++) {
            if (rows[i] / kTilePixels == rows[i - 1] / kTilePixels) {
                EXPECT_EQ(rows[i], rows[i - 1] + 1);
            } else {
                EXPECT_EQ(rows[i] % kTilePixels, 0) << "a tile row split at claim " << i;
            }
        }
        EXPECT_EQ(rows[0], int(band_y) / kTilePixels * kTilePixels);
    }
}

}  // namespace
