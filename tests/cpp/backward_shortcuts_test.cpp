// The shortcuts the backward kernels take through the screen tiles, against direct
// walks of the group hierarchy on scenes with overlapping, rotated, clipped and
// multi-shape groups (whose queried shape keeps the direct test), even-odd fills, strokes
// and gradient paints:
//  - the two sides of real boundary samples (on the outlines, where the shortcuts could go
//    wrong) shaded in one walk of their tile give the same colours bit for bit and the same
//    edge query answers, at the edge kernel's separation and at wider ones that put other
//    outlines between the two points more often;
//  - the same two sides shaded from their tile narrowed once to a box around the side
//    points of all the samples of one pixel, and whole pixel runs of the edge kernel
//    against the kernel sample by sample;
//  - opaque layers over the queried group hide it in both as in the direct compositing;
//  - a pixel box the tile settles gets one colour at every point of it;
//  - the whole boundary pass (chunks, grouping by pixel, the records copied into that
//    order, the guided shape choice) against the plain sampler and the kernel one sample
//    at a time in index order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "diff/boundary_box_sides.h"
#include "diff/boundary_pass.h"
#include "diff/boundary_side_colors.h"
#include "diff/settled_box.h"
#include "core/accumulation.h"
#include "core/parallel.h"
#include "scene/scene_parameters.h"
#include "engine/tiles.h"
#include "scene_builder.h"
#include "shading/sample_color.h"

namespace {

// With `opaque`, a third of the constant fills and strokes are opaque: they hide the
// queried group where they lie over it.
std::unique_ptr<Scene> overlapping_blobs(std::mt19937& rng, int size, bool opaque = false) {
    std::uniform_real_distribution<float> u(0.f, 1.f);
    SceneBuilder b(size, size);
    std::vector<int> pending;
    for (int i = 0; i < 40; i++) {
        const Vector2f c(u(rng) * size, u(rng) * size);
        const float r = (0.05f + 0.25f * u(rng)) * size;
        int shape;
        if (i % 9 == 4) {
            shape = b.add_circle(r, c, 1.5f);
        } else {
            // A star-shaped closed loop of n cubics around c.
            const int n = 3 + i % 5;
            PathDesc d;
            d.kinds.assign(size_t(n), 2);
            for (int k = 0; k < 3 * n; k++) {
                const float a = 6.2831853f * (float(k) + u(rng)) / float(3 * n), reach = r * (0.5f + u(rng));
                d.points.insert(d.points.end(), {c.x + reach * std::cos(a), c.y + reach * std::sin(a)});
            }
            shape = b.add_path(d, 0.5f + 2.f * u(rng));
        }
        pending.push_back(shape);
        if (i % 6 == 1) {
            // A smaller circle inside joins the group: under the even-odd rule the group
            // does not cover where the queried shape by itself does.
            pending.push_back(b.add_circle(0.4f * r, c, 1.f));
        }
        Matrix3x3f m = Matrix3x3f::identity();
        if (i % 4 == 0) {
            const float a = u(rng) * 3.f, ca = std::cos(a), sa = std::sin(a);
            m = Matrix3x3f(ca, -sa, c.x - ca * c.x + sa * c.y, sa, ca, c.y - sa * c.x - ca * c.y, 0, 0, 1);
        }
        // (An opaque alpha still draws its number: the shapes stay those of the translucent scene.)
        const bool solid = opaque && i % 3 != 1;
        const PaintRef fill =
            i % 5 == 2 ? b.linear(c - Vector2f(r, r), c + Vector2f(r, 0.f), {0.f, 1.f}, {1, 0, 0, 0.8f, 0, 0, 1, 0.5f})
                       : b.constant(Vector4f(u(rng), u(rng), u(rng), solid ? 1.f + 0.f * u(rng) : 0.3f + 0.7f * u(rng)));
        const PaintRef stroke =
            i % 3 == 0 ? b.constant(Vector4f(u(rng), u(rng), u(rng), solid && i % 2 == 0 ? 1.f : 0.5f)) : PaintRef{};
        b.add_group(pending, i % 7 == 6 ? PaintRef{} : fill, stroke, i % 6 == 1 || i % 5 == 3, m);
        pending.clear();
    }
    for (int g = 5; g < int(b.groups.size()); g += 7) {
        b.groups[size_t(g)].clip_group_id = g - 2;
    }
    b.filter = Filter{FilterType::Box, 0.5f};
    return b.build();
}

// Side point pairs of real boundary samples: at the edge kernel's separation and at wider
// ones that put other outlines between the two points more often.
struct SideCase {
    float separation;  // of the two points, in normalised screen units
    int image;         // the canvas (96) scaled onto an image this wide
};
const SideCase kSideCases[] = {{1e-4f, 96}, {1e-4f, 61}, {4e-3f, 96}, {2e-2f, 61}};

// Whether the colours and queries of both side points are those of two direct
// sample_color calls (bit for bit).
bool same_as_direct(const SceneData& sd, const Vector4f& background, const BoundarySample& bs, const Vector2f npt[2],
                    const EdgeQuery queries[2], const Vector4f colors[2]) {
    bool same = true;
    for (int k = 0; k < 2; k++) {
        EdgeQuery direct_query{bs.shape_group_id, bs.shape_id, false};
        const Vector4f direct = sample_color(sd, &background, npt[k], nullptr, &direct_query, nullptr, nullptr);
        same = same && direct_query.hit == queries[k].hit && std::memcmp(&direct, &colors[k], sizeof(Vector4f)) == 0;
    }
    return same;
}

TEST(BoundarySideColors, OneWalkGivesTheTwoDirectColoursAndQueries) {
    std::mt19937 rng(5);
    for (const SideCase& c : kSideCases) {
        const auto scene = overlapping_blobs(rng, 96);
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, c.image, c.image);
        const Vector4f background(0.2f, 0.3f, 0.4f, 1.f);
        int pairs = 0, mismatches = 0, hits = 0, both_shown = 0;
        for (int i = 0; i < 30000; i++) {
            const BoundarySample bs = draw_boundary_sample(sd, 17, i);
            if (bs.shape_id < 0) {
                continue;
            }
            const Vector2f npt[2] = {bs.pt - c.separation * bs.normal, bs.pt + c.separation * bs.normal};
            int tile[2];
            for (int k = 0; k < 2; k++) {
                const float sx = npt[k].x * float(c.image), sy = npt[k].y * float(c.image);
                tile[k] = sx >= 0 && sy >= 0 && sx < float(c.image) && sy < float(c.image)
                              ? tiles.tile_of_pixel(int(sx), int(sy))
                              : -1;
            }
            if (tile[0] < 0 || tile[0] != tile[1]) {
                continue;
            }
            EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false}, {bs.shape_group_id, bs.shape_id, false}};
            Vector4f colors[2];
            boundary_side_colors_in_tile(sd, tiles.begin(tile[0]), tiles.end(tile[0]), &background, npt, queries,
                                         colors);
            pairs++;
            hits += queries[0].hit + queries[1].hit;
            both_shown += queries[0].hit != queries[1].hit;
            mismatches += !same_as_direct(sd, background, bs, npt, queries, colors);
        }
        // Rounding at an outline may decide a point the other way: both points lie a
        // twentieth of a pixel or more from the sampled outline, so that takes another
        // outline passing within rounding distance of one of them.
        EXPECT_LE(mismatches, pairs / 5000) << "separation " << c.separation << " image " << c.image;
        EXPECT_GT(pairs, 15000);
        EXPECT_GT(both_shown, pairs / 4);
        EXPECT_GT(hits, pairs / 2);
    }
}

// The boundary samples of a scene whose two side points (at `separation`) lie in the
// tile of the sample's pixel, by pixel.
std::map<int, std::vector<BoundarySample>> samples_by_pixel(const SceneData& sd, const SceneTiles& tiles, int image,
                                                            float separation, int count) {
    std::map<int, std::vector<BoundarySample>> by_pixel;
    const auto tile_of = [&](const Vector2f& npt) {
        const float sx = npt.x * float(image), sy = npt.y * float(image);
        return sx >= 0 && sy >= 0 && sx < float(image) && sy < float(image) ? tiles.tile_of_pixel(int(sx), int(sy))
                                                                            : -1;
    };
    for (int i = 0; i < count; i++) {
        const BoundarySample bs = draw_boundary_sample(sd, 23, i);
        const int own = bs.shape_id < 0 ? -1 : tile_of(bs.pt);
        if (own < 0 || tile_of(bs.pt - separation * bs.normal) != own ||
            tile_of(bs.pt + separation * bs.normal) != own) {
            continue;
        }
        by_pixel[int(bs.pt.y * float(image)) * image + int(bs.pt.x * float(image))].push_back(bs);
    }
    return by_pixel;
}

// Narrows the tile's layers to the box of every side point of a pixel's samples (in the
// 96-unit canvas of these scenes).
bool narrow_to_side_points(const SceneData& sd, const SceneTiles& tiles, int tile,
                           const std::vector<BoundarySample>& run, float separation, BoxLayers& box) {
    AABB canvas_box;
    for (const BoundarySample& bs : run) {
        for (const float side : {-1.f, 1.f}) {
            const Vector2f npt = bs.pt + side * separation * bs.normal;
            canvas_box = merge(canvas_box, Vector2f(npt.x * 96.f, npt.y * 96.f));
        }
    }
    const Vector2f first = run[0].pt - separation * run[0].normal;
    return narrow_tile_to_box(sd, tiles.begin(tile), tiles.end(tile), canvas_box,
                              Vector2f(first.x * 96.f, first.y * 96.f), box);
}

TEST(BoundaryBoxSides, NarrowedPixelBoxGivesTheTwoDirectColoursAndQueries) {
    std::mt19937 rng(6);
    for (const SideCase& c : kSideCases) {
        const auto scene = overlapping_blobs(rng, 96);
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, c.image, c.image);
        const Vector4f background(0.2f, 0.3f, 0.4f, 1.f);
        int pairs = 0, mismatches = 0, both_shown = 0, tile_layers = 0, box_layers = 0;
        BoxLayers box;
        for (const auto& entry : samples_by_pixel(sd, tiles, c.image, c.separation, 30000)) {
            const std::vector<BoundarySample>& run = entry.second;
            const int tile = tiles.tile_of_pixel(entry.first % c.image, entry.first / c.image);
            ASSERT_TRUE(narrow_to_side_points(sd, tiles, tile, run, c.separation, box));
            tile_layers += int(tiles.end(tile) - tiles.begin(tile));
            box_layers += box.count;
            for (const BoundarySample& bs : run) {
                const Vector2f npt[2] = {bs.pt - c.separation * bs.normal, bs.pt + c.separation * bs.normal};
                EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false},
                                        {bs.shape_group_id, bs.shape_id, false}};
                Vector4f colors[2];
                boundary_side_colors_in_box(sd, box, tiles.begin(tile), tiles.end(tile), &background, npt, queries,
                                            colors);
                pairs++;
                both_shown += queries[0].hit != queries[1].hit;
                mismatches += !same_as_direct(sd, background, bs, npt, queries, colors);
            }
        }
        // As for the one-walk colours: only another outline within rounding distance of
        // a side point may decide it the other way.
        EXPECT_LE(mismatches, pairs / 5000) << "separation " << c.separation << " image " << c.image;
        EXPECT_GT(pairs, 15000);
        EXPECT_GT(both_shown, pairs / 4);
        // The boxes settle layers (else this compares the tile walk with itself).
        EXPECT_LT(box_layers, tile_layers * 3 / 4);
    }
}

// Opaque layers between and over the queried group: both the tile walk and the narrowed
// box (whose two points composite together until they part) hide it where the direct
// compositing does, and give its colours.
TEST(BoundaryBoxSides, OpaqueLayersHideTheQueriedGroupAsTheDirectColoursDo) {
    std::mt19937 rng(8);
    for (const SideCase& c : kSideCases) {
        const auto scene = overlapping_blobs(rng, 96, /*opaque=*/true);
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, c.image, c.image);
        const Vector4f background(0.2f, 0.3f, 0.4f, 0.6f);
        int pairs = 0, mismatches = 0, hidden = 0, shown = 0;
        BoxLayers box;
        for (const auto& entry : samples_by_pixel(sd, tiles, c.image, c.separation, 30000)) {
            const std::vector<BoundarySample>& run = entry.second;
            const int tile = tiles.tile_of_pixel(entry.first % c.image, entry.first / c.image);
            ASSERT_TRUE(narrow_to_side_points(sd, tiles, tile, run, c.separation, box));
            for (const BoundarySample& bs : run) {
                const Vector2f npt[2] = {bs.pt - c.separation * bs.normal, bs.pt + c.separation * bs.normal};
                for (const bool narrowed : {false, true}) {
                    EdgeQuery queries[2] = {{bs.shape_group_id, bs.shape_id, false},
                                            {bs.shape_group_id, bs.shape_id, false}};
                    Vector4f colors[2];
                    if (narrowed) {
                        boundary_side_colors_in_box(sd, box, tiles.begin(tile), tiles.end(tile), &background, npt,
                                                    queries, colors);
                    } else {
                        boundary_side_colors_in_tile(sd, tiles.begin(tile), tiles.end(tile), &background, npt,
                                                     queries, colors);
                    }
                    pairs++;
                    hidden += !queries[0].hit && !queries[1].hit;
                    shown += queries[0].hit != queries[1].hit;
                    mismatches += !same_as_direct(sd, background, bs, npt, queries, colors);
                }
            }
        }
        EXPECT_LE(mismatches, pairs / 5000) << "separation " << c.separation << " image " << c.image;
        EXPECT_GT(pairs, 30000);
        // Opaque layers hide many samples, and leave many others shown.
        EXPECT_GT(hidden, pairs / 10);
        EXPECT_GT(shown, pairs / 5);
    }
}

// A one-shape group's fill test without its hierarchy walk, against is_inside: every shape
// kind, rotated and even-odd groups (a self-overlapping polygon), at boundary sample side
// points, on their outlines and anywhere, with the query for the group's shape, for
// another shape, for another group and none.
TEST(BoundarySideColors, OneShapeFillTestIsTheHierarchyWalks) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    {
        SceneBuilder b(96, 96);
        const float a = 0.6f, ca = std::cos(a), sa = std::sin(a);
        const Matrix3x3f rot(ca, -sa, 48.f - ca * 48.f + sa * 48.f, sa, ca, 48.f - sa * 48.f - ca * 48.f, 0, 0, 1);
        const PaintRef red = b.constant(Vector4f(1, 0, 0, 0.5f));
        b.add_group({b.add_ellipse(Vector2f(30.f, 12.f), Vector2f(48.f, 40.f))}, red, PaintRef{}, false, rot);
        b.add_group({b.add_rect(Vector2f(10.f, 20.f), Vector2f(70.f, 50.f))}, red, PaintRef{}, false, rot);
        b.add_group({b.add_circle(20.f, Vector2f(40.f, 60.f))}, red, PaintRef{}, true, Matrix3x3f::identity());
        // A pentagram: its middle is wound twice, outside the even-odd fill.
        std::vector<float> star;
        for (int k = 0; k < 5; k++) {
            const float t = 6.2831853f * float(2 * k) / 5.f;
            star.insert(star.end(), {48.f + 40.f * std::cos(t), 48.f + 40.f * std::sin(t)});
        }
        b.add_group({b.add_polygon(star)}, red, PaintRef{}, true, Matrix3x3f::identity());
        b.add_group({b.add_polygon(star)}, red, PaintRef{}, false, rot);
        b.filter = Filter{FilterType::Box, 0.5f};
        const auto scene = b.build();
        const auto blobs = overlapping_blobs(rng, 96);
        const SceneData sd_blobs = get_scene_data(*blobs);
        const SceneData sd_shapes = get_scene_data(*scene);
        int compared = 0, inside_count = 0, hits = 0;
        for (const SceneData* sd : {&sd_blobs, &sd_shapes}) {
            for (int i = 0; i < 20000; i++) {
                const BoundarySample bs = draw_boundary_sample(*sd, 31, i);
                if (bs.shape_id < 0 || sd->shape_groups[bs.shape_group_id].num_shapes != 1) {
                    continue;
                }
                const Vector2f canvas(bs.pt.x * 96.f, bs.pt.y * 96.f);
                const Vector2f pts[] = {canvas, canvas - 0.01f * bs.normal, canvas + 0.01f * bs.normal,
                                        Vector2f(u(rng) * 96.f, u(rng) * 96.f)};
                for (const Vector2f& pt : pts) {
                    const EdgeQuery asks[] = {{bs.shape_group_id, bs.shape_id, false},
                                              {bs.shape_group_id, bs.shape_id + 1, false},
                                              {bs.shape_group_id + 1, bs.shape_id, false}};
                    for (const EdgeQuery& ask : asks) {
                        EdgeQuery walked = ask, direct = ask;
                        const bool expected = is_inside(*sd, bs.shape_group_id, pt, &walked);
                        ASSERT_EQ(boundary_side_detail::one_shape_is_inside(*sd, bs.shape_group_id, pt, &direct),
                                  expected);
                        ASSERT_EQ(direct.hit, walked.hit);
                        inside_count += expected;
                        hits += walked.hit;
                        compared++;
                    }
                    ASSERT_EQ(boundary_side_detail::one_shape_is_inside(*sd, bs.shape_group_id, pt, nullptr),
                              is_inside(*sd, bs.shape_group_id, pt, nullptr));
                }
            }
        }
        EXPECT_GT(inside_count, compared / 5);
        EXPECT_GT(hits, compared / 20);
    }
}

// A pixel's tile holds exactly the points whose own pixel lies in that tile: points on
// and a float step either side of every tile and image side, outside the image, on images
// whose sides are not whole tiles.
TEST(BoundaryBoxSides, PixelTileHoldsThePointsOfItsTile) {
    SceneBuilder b(40, 40);
    b.add_group({b.add_circle(5.f, Vector2f(20.f, 20.f), 0.f)}, b.constant(Vector4f(1, 0, 0, 1)), PaintRef{}, false,
                Matrix3x3f::identity());
    const auto scene = b.build();
    const SceneData sd = get_scene_data(*scene);
    for (const int size : {16, 40, 61}) {
        const SceneTiles tiles = build_scene_tiles(sd, size, size);
        // Screen coordinates: each tile side, a float step either side, pixel middles.
        std::vector<float> coords = {-0.5f, -1e-6f, 0.f, float(size) - 0.5f, float(size), float(size) + 0.5f};
        for (int t = 0; t <= size; t += tiles.tile_pixels) {
            for (const float c : {std::nextafter(float(t), -1.f), float(t), std::nextafter(float(t), 1e9f),
                                  float(t) + 0.5f, float(t) + float(tiles.tile_pixels) - 0.5f}) {
                coords.push_back(c);
            }
        }
        int held = 0, checked = 0;
        for (int p = 0; p < size * size; p += 7) {
            PixelTile own;
            own.set(tiles, size, size, p);
            ASSERT_EQ(own.tile, tiles.tile_of_pixel(p % size, p / size));
            for (const float x : coords) {
                for (const float y : coords) {
                    const Vector2f npt(x / float(size), y / float(size));
                    const float sx = npt.x * float(size), sy = npt.y * float(size);
                    const bool inside = sx >= 0 && sy >= 0 && sx < float(size) && sy < float(size);
                    const bool expected =
                        inside && tiles.tile_of_pixel(std::min(int(sx), size - 1), std::min(int(sy), size - 1)) ==
                                      own.tile;
                    ASSERT_EQ(own.holds(size, size, npt), expected) << size << " pixel " << p << " at " << x << ", " << y;
                    held += expected;
                    checked++;
                }
            }
        }
        EXPECT_GT(held, checked / 50);
    }
}

// Whole runs of a pixel's samples through the edge kernel, against the kernel one sample
// at a time: the same translation derivative per sample (and hence the same shading).
TEST(BoundaryBoxSides, PixelRunsMatchTheKernelSampleBySample) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (const int image : {96, 61}) {
        const auto scene = overlapping_blobs(rng, 96);
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, image, image);
        std::vector<float> background(size_t(4 * image * image)), d_render(size_t(4 * image * image));
        for (size_t q = 0; q < background.size(); q++) {
            background[q] = 0.5f + 0.5f * u(rng);
            // A zero derivative on a quarter of the pixels: those samples are skipped.
            d_render[q] = (q / 4) % 4 == 1 ? 0.f : u(rng);
        }
        const std::vector<float> weights(size_t(image * image), 1.f);
        std::vector<BoundarySample> samples;
        for (const auto& entry : samples_by_pixel(sd, tiles, image, 0.f, 20000)) {
            samples.insert(samples.end(), entry.second.begin(), entry.second.end());
        }
        std::vector<TranslationContribution> by_run(samples.size());
        EdgeRunScratch scratch;
        int runs = 0;
        for (size_t k = 0; k < samples.size();) {
            const auto pixel = [&](size_t j) {
                return int(samples[j].pt.y * float(image)) * image + int(samples[j].pt.x * float(image));
            };
            size_t end = k + 1;
            while (end < samples.size() && pixel(end) == pixel(k)) {
                end++;
            }
            accumulate_edge_pixel_run(sd, samples.data() + k, int(end - k), background.data(), weights.data(),
                                      d_render.data(), image, image, &tiles, scratch, by_run.data() + k);
            runs += end - k > 1;
            k = end;
        }
        int mismatches = 0, live = 0;
        for (size_t j = 0; j < samples.size(); j++) {
            const TranslationContribution one = accumulate_edge_sample(
                sd, samples[j], background.data(), weights.data(), d_render.data(), image, image, &tiles);
            live += one.pixel >= 0;
            mismatches += one.pixel != by_run[j].pixel || one.d.x != by_run[j].d.x || one.d.y != by_run[j].d.y;
        }
        EXPECT_LE(mismatches, int(samples.size()) / 5000) << "image " << image;
        EXPECT_GT(live, int(samples.size()) / 3);
        EXPECT_GT(runs, 1000);
    }
}

TEST(SettledBox, EverySettledPixelHasOneColour) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    for (const int image : {96, 61}) {
        const auto scene = overlapping_blobs(rng, 96);
        const SceneData sd = get_scene_data(*scene);
        const SceneTiles tiles = build_scene_tiles(sd, image, image);
        const Vector4f background(0.2f, 0.3f, 0.4f, 1.f);
        const float scale = 96.f / float(image);
        int settled = 0, points = 0, off = 0;
        for (int y = 0; y < image; y++) {
            for (int x = 0; x < image; x++) {
                const int tile = tiles.tile_of_pixel(x, y);
                const AABB box(Vector2f(float(x), float(y)) * scale, Vector2f(float(x + 1), float(y + 1)) * scale);
                if (!tile_box_settled(sd, tiles.begin(tile), tiles.end(tile), box)) {
                    continue;
                }
                settled++;
                const Vector2f centre((float(x) + 0.5f) / float(image), (float(y) + 0.5f) / float(image));
                const Vector4f colour = sample_color(sd, &background, centre, nullptr, nullptr, nullptr, nullptr);
                // Inside and on the border (corners included), directly.
                for (int s = 0; s < 12; s++) {
                    Vector2f p(float(x) + u(rng), float(y) + u(rng));
                    if (s < 4) p = Vector2f(float(x + s % 2), float(y + s / 2));
                    if (s >= 4 && s < 6) p.x = float(x + s % 2);
                    const Vector4f c = sample_color(sd, &background, Vector2f(p.x / float(image), p.y / float(image)),
                                                    nullptr, nullptr, nullptr, nullptr);
                    points++;
                    off += std::memcmp(&c, &colour, sizeof(Vector4f)) != 0;
                }
            }
        }
        // The direct ray test miscounts on a vertex's row, where a random point lies
        // about never.
        EXPECT_LE(off, points / 20000) << "image " << image;
        EXPECT_GT(settled, image * image / 50);
        EXPECT_LT(settled, image * image * 9 / 10);
    }
}

// The whole pass over two chunks (the second one partial), on 1 and on 4 threads, against
// each sample drawn by the plain sampler (binary-search shape choice) and shaded by the
// kernel alone, in index order: the same screen-translation sums per pixel but where a
// narrowed box decides a side point the other way (as above, rare), shape
// and transform derivatives to rounding, and the same bits on any thread count.
TEST(BoundaryPassChunks, WholePassMatchesTheKernelSampleBySample) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    const int image = 64, ns = 9;
    const int count = image * image * ns * ns;
    ASSERT_GT(count, kBoundaryChunkSamples);
    ASSERT_LT(count, 2 * kBoundaryChunkSamples);
    const auto scene = overlapping_blobs(rng, image);
    const SceneData sd = get_scene_data(*scene);
    const SceneTiles tiles = build_scene_tiles(sd, image, image);
    const size_t num_pixels = size_t(image * image);
    std::vector<float> background(4 * num_pixels), d_render(4 * num_pixels);
    for (size_t q = 0; q < background.size(); q++) {
        background[q] = 0.5f + 0.5f * u(rng);
        d_render[q] = (q / 4) % 5 == 2 ? 0.f : u(rng);
    }
    const std::vector<float> weights(num_pixels, float(ns * ns));
    const uint64_t seed = 77;
    const size_t num_params = scene_parameter_count(*scene);

    struct Outputs {
        std::vector<float> d_translation, derivatives;
    };
    const auto run_pass = [&](int threads) {
        if (threads > 1) parallel_init(threads);
        clear_scene_derivatives(*scene);
        Outputs o{std::vector<float>(2 * num_pixels, 0.f), std::vector<float>(num_params)};
        const DerivativeLanes lanes(scene->buffer, scene->buffer_size,
                                    DerivativeLanes::count_for(scene->buffer_size, backward_block_count(count)));
        BoundaryPassScratch scratch(count, true, image, image);
        run_boundary_pass(sd, background.data(), weights.data(), d_render.data(), o.d_translation.data(), image,
                          image, ns, ns, seed, &tiles, lanes, scratch);
        lanes.reduce_into_targets();
        read_scene_derivatives(*scene, o.derivatives.data());
        if (threads > 1) parallel_cleanup();
        return o;
    };
    const Outputs serial = run_pass(1), threaded = run_pass(4);
    ASSERT_EQ(std::memcmp(serial.d_translation.data(), threaded.d_translation.data(), 2 * num_pixels * 4), 0);
    ASSERT_EQ(std::memcmp(serial.derivatives.data(), threaded.derivatives.data(), num_params * 4), 0);

    clear_scene_derivatives(*scene);
    Outputs ref{std::vector<float>(2 * num_pixels, 0.f), std::vector<float>(num_params)};
    int live = 0;
    for (int i = 0; i < count; i++) {
        const BoundarySample bs = draw_boundary_sample(sd, seed, i);
        const TranslationContribution tc = accumulate_edge_sample(
            sd, bs, background.data(), weights.data(), d_render.data(), image, image, &tiles);
        if (tc.pixel >= 0) {
            live++;
            ref.d_translation[2 * size_t(tc.pixel)] += tc.d.x;
            ref.d_translation[2 * size_t(tc.pixel) + 1] += tc.d.y;
        }
    }
    read_scene_derivatives(*scene, ref.derivatives.data());
    int differing_pixels = 0, touched_pixels = 0;
    for (size_t q = 0; q < 2 * num_pixels; q += 2) {
        touched_pixels += ref.d_translation[q] != 0.f;
        differing_pixels += serial.d_translation[q] != ref.d_translation[q] ||
                            serial.d_translation[q + 1] != ref.d_translation[q + 1];
    }
    EXPECT_GT(live, count / 4);
    EXPECT_GT(touched_pixels, int(num_pixels) / 4);
    // (None here; a few would be allowed, fewer than a fault that loses or repeats one
    // sample in each screen square makes.)
    EXPECT_LE(differing_pixels, live / 50000) << live << " live samples";
    double diff = 0, total = 0;
    for (size_t k = 0; k < num_params; k++) {
        diff += std::fabs(double(serial.derivatives[k]) - double(ref.derivatives[k]));
        total += std::fabs(double(ref.derivatives[k]));
    }
    EXPECT_GT(total, 0.);
    EXPECT_LE(diff, 1e-4 * total);
}

}  // namespace
