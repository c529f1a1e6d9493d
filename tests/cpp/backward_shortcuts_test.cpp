// The shortcuts the backward kernels take through the screen tiles, against direct
// walks of the group hierarchy on scenes with overlapping, rotated, clipped and
// multi-shape groups (whose queried shape keeps the direct test), even-odd fills, strokes
// and gradient paints:
//  - the two sides of real boundary samples (on the outlines, where the shortcuts could go
//    wrong) shaded in one walk of their tile give the same colours bit for bit and the same
//    edge query answers, at the edge kernel's separation and at wider ones that put other
//    outlines between the two points more often;
//  - a pixel box the tile settles gets one colour at every point of it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "diff/boundary_pass.h"
#include "diff/boundary_side_colors.h"
#include "diff/settled_box.h"
#include "engine/tiles.h"
#include "scene_builder.h"
#include "shading/sample_color.h"

namespace {

std::unique_ptr<Scene> overlapping_blobs(std::mt19937& rng, int size) {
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
        const PaintRef fill = i % 5 == 2 ? b.linear(c - Vector2f(r, r), c + Vector2f(r, 0.f), {0.f, 1.f},
                                                    {1, 0, 0, 0.8f, 0, 0, 1, 0.5f})
                                         : b.constant(Vector4f(u(rng), u(rng), u(rng), 0.3f + 0.7f * u(rng)));
        const PaintRef stroke = i % 3 == 0 ? b.constant(Vector4f(u(rng), u(rng), u(rng), 0.5f)) : PaintRef{};
        b.add_group(pending, i % 7 == 6 ? PaintRef{} : fill, stroke, i % 6 == 1 || i % 5 == 3, m);
        pending.clear();
    }
    for (int g = 5; g < int(b.groups.size()); g += 7) {
        b.groups[size_t(g)].clip_group_id = g - 2;
    }
    b.filter = Filter{FilterType::Box, 0.5f};
    return b.build();
}

TEST(BoundarySideColors, OneWalkGivesTheTwoDirectColoursAndQueries) {
    struct Case {
        float separation;  // of the two points, in normalised screen units
        int image;         // the canvas (96) scaled onto an image this wide
    };
    const Case cases[] = {{1e-4f, 96}, {1e-4f, 61}, {4e-3f, 96}, {2e-2f, 61}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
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
            bool same = true;
            for (int k = 0; k < 2; k++) {
                EdgeQuery direct_query{bs.shape_group_id, bs.shape_id, false};
                const Vector4f direct = sample_color(sd, &background, npt[k], nullptr, &direct_query, nullptr, nullptr);
                same = same && direct_query.hit == queries[k].hit &&
                       std::memcmp(&direct, &colors[k], sizeof(Vector4f)) == 0;
                hits += queries[k].hit;
            }
            both_shown += queries[0].hit != queries[1].hit;
            mismatches += !same;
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

}  // namespace
