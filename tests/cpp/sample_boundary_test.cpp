// Boundary point sampling: points lie on the sampled curve, normals are unit and
// point away from the outline, and the density matches the spacing of the points.
//
// The density check is independent of the sampler's formulas: for stratified t_i with
// spacing 1/N, consecutive points on one smooth piece are (1/N) / pdf apart along the
// curve, so |P_{i+1} - P_i| * N * pdf_i must be close to 1.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "diff/sample_boundary.h"
#include "geometry/within_distance.h"
#include "scene_builder.h"

namespace {

constexpr float kPi = 3.14159265f;

// One draw: the point, its outward normal, the density per unit of curve length, and the record of
// which piece and stroke side it came from. The tests treat a pdf of 0 as no sample.
struct Drawn {
    Vector2f pt, normal;
    float pdf;
    BoundaryData data;
};

// Draws at the midpoints of n equal strata of [0, 1], so consecutive parameters are exactly 1 / n
// apart, as the spacing check needs. Invalid draws stay in the list; dropping them would make
// entries i and i + 1 something other than neighbouring strata.
std::vector<Drawn> draw_all(const Scene& scene, int group, int shape, int n) {
    const SceneData sd = get_scene_data(scene);
    std::vector<Drawn> out;
    for (int i = 0; i < n; i++) {
        Drawn d;
        d.normal = Vector2f(0.f, 0.f);
        d.pdf = 0;
        d.pt = sample_boundary(sd, group, shape, (float(i) + 0.5f) / float(n), d.normal, d.pdf, d.data);
        out.push_back(d);
    }
    return out;
}

// Path discs are reached from both stroke directions, so one direction's stream of
// stratified samples covers them at half the density the sample reports.
float expected_spacing(const Drawn& d, bool is_path) {
    // On a path, a piece index of 0 or more marks a cap or join disc. The reported pdf adds up
    // both directions, so a single stream leaves gaps of 2 / (n * pdf), and the normalised spacing
    // is 2 instead of 1.
    return is_path && d.data.piece >= 0 ? 2.f : 1.f;
}

// Tells whether the spacing of two neighbouring draws is meaningful. All segments of a path share
// the piece value path_segment, so the base point id has to tell them apart; for other pieces that
// id is not compared.
bool same_piece(const Drawn& a, const Drawn& b) {
    return a.data.is_stroke == b.data.is_stroke &&
           a.data.stroke_perturb_direction == b.data.stroke_perturb_direction && a.data.piece == b.data.piece &&
           (a.data.piece != boundary_piece::path_segment || a.data.path.base_point_id == b.data.path.base_point_id);
}

// Distance from p to a polyline through `outline` (closed if asked).
float polyline_distance(const std::vector<Vector2f>& outline, bool closed, const Vector2f& p) {
    // With fewer than two points in an open outline there is no segment and the result stays
    // infinite, which fails the tolerance checks of the callers.
    float best = INFINITY;
    const size_t n = outline.size();
    // An open outline has n - 1 segments. A closed one has n, the last of which wraps round to
    // point 0 through the modulus below.
    for (size_t i = 0; i + (closed ? 0 : 1) < n; i++) {
        const Vector2f a = outline[i], b = outline[(i + 1) % n];
        const Vector2f ab = b - a;
        const float l2 = dot(ab, ab);
        // The clamp keeps the nearest point on the segment. A zero-length segment would divide 0
        // by 0, so it is treated as its start point; dense_path produces such segments where two
        // curve segments meet.
        const float t = l2 > 0 ? clamp(dot(p - a, ab) / l2, 0.f, 1.f) : 0.f;
        best = std::min(best, distance(p, a + ab * t));
    }
    return best;
}

// Dense polyline of a path, evaluated with de Casteljau (not the sampler's Bernstein code).
std::vector<Vector2f> dense_path(const std::vector<int>& kinds, const std::vector<float>& pts, bool closed) {
    const int num_points = int(pts.size() / 2);
    // The wrap lets the last segment of a closed path end at point 0. With kinds {0, 1, 2} and six
    // points the segments start at points 0, 1 and 3, and the cubic uses points 3, 4, 5 and 6,
    // which wraps to 0.
    auto point = [&](int i) { return Vector2f(pts[2 * (i % num_points)], pts[2 * (i % num_points) + 1]); };
    std::vector<Vector2f> out;
    int id = 0;
    for (int k : kinds) {
        std::vector<Vector2f> ctrl;
        // A kind is the number of interior control points, so a segment has k + 2 points: 2 for a
        // line, 3 for a quadratic, 4 for a cubic.
        for (int j = 0; j <= k + 1; j++) ctrl.push_back(point(id + j));
        for (int s = 0; s <= 1000; s++) {
            std::vector<Vector2f> c = ctrl;
            const float t = float(s) / 1000;
            // Each level blends neighbours in place, and c[0] holds the curve point at the end.
            // The index j must rise, because c[j] needs the value c[j + 1] had before this level
            // changed it.
            for (size_t level = c.size() - 1; level > 0; level--)
                for (size_t j = 0; j < level; j++) c[j] = c[j] * (1 - t) + c[j + 1] * t;
            out.push_back(c[0]);
        }
        // The step is k + 1, not k + 2, since the end point of a segment is also the start of the
        // next.
        id += k + 1;
    }
    (void)closed;
    return out;
}

// A shape together with its own distance function, written without the sampler. The stroke_width
// here must equal the one passed in add, because the test uses it to step from a stroke edge back
// to the outline.
struct ShapeCase {
    std::string name;
    std::function<int(SceneBuilder&)> add;  // returns the shape id
    std::function<float(const Vector2f&)> outline_distance;
    bool has_centre;                      // circle, ellipse, rect: outward = away from centre
    Vector2f centre;
    float stroke_width;
};

// The position in this list is the test parameter, so a new case also needs a larger range in the
// suite instantiation. Names matter too: the test picks its rules for arcs by the prefix "path"
// and by the name "rect".
std::vector<ShapeCase> shape_cases() {
    std::vector<ShapeCase> cases;
    cases.push_back({"circle", [](SceneBuilder& in) { return in.add_circle(3.f, Vector2f(1.f, 2.f), 0.8f); },
                     [](const Vector2f& p) { return std::fabs(distance(p, Vector2f(1.f, 2.f)) - 3.f); }, true,
                     Vector2f(1.f, 2.f), 0.8f});
    {
        std::vector<Vector2f> ell;
        // With 4000 points, the chords stray from the ellipse by at most about 5 * (2 pi / 4000)^2
        // / 8, or 1.5e-6, far below the 2e-3 tolerance of the test.
        for (int i = 0; i < 4000; i++) {
            const double th = 2 * M_PI * i / 4000;
            ell.push_back(Vector2f(float(2 + 5 * std::cos(th)), float(-1 + 2.5 * std::sin(th))));
        }
        cases.push_back({"ellipse", [](SceneBuilder& in) { return in.add_ellipse(Vector2f(5.f, 2.5f), Vector2f(2.f, -1.f), 0.6f); },
                         [ell](const Vector2f& p) { return polyline_distance(ell, true, p); }, true,
                         Vector2f(2.f, -1.f), 0.6f});
    }
    {
        const std::vector<Vector2f> box = {{-1.f, 0.5f}, {4.f, 0.5f}, {4.f, 3.5f}, {-1.f, 3.5f}};
        cases.push_back({"rect", [](SceneBuilder& in) { return in.add_rect(Vector2f(-1.f, 0.5f), Vector2f(4.f, 3.5f), 0.7f); },
                         [box](const Vector2f& p) { return polyline_distance(box, true, p); }, true,
                         Vector2f(1.5f, 2.f), 0.7f});
    }
    {
        const std::vector<int> kinds = {0, 1, 2};
        const std::vector<float> pts = {0, 0, 4, 0, 6, 2, 5, 5, 3, 6, 1, 4};
        // The dense polyline already contains the closing cubic, so the distance function treats
        // it as open; closing it again would add just a zero-length segment.
        const auto dense = dense_path(kinds, pts, true);
        cases.push_back({"path-closed",
                         [kinds, pts](SceneBuilder& in) {
                             return in.add_path(PathDesc{kinds, pts, {}, true, false}, 0.5f);
                         },
                         [dense](const Vector2f& p) { return polyline_distance(dense, false, p); }, false,
                         Vector2f(0.f, 0.f), 0.5f});
    }
    {
        // A cubic on points 0 to 3 followed by a line from point 3 to point 4. The path is open,
        // so when stroked it has two ends as well as a join.
        const std::vector<int> kinds = {2, 0};
        const std::vector<float> pts = {0, 0, 1, 3, 4, 3, 5, 0, 7, 1};
        const auto dense = dense_path(kinds, pts, false);
        cases.push_back({"path-open",
                         [kinds, pts](SceneBuilder& in) {
                             return in.add_path(PathDesc{kinds, pts, {}, false, false}, 0.4f);
                         },
                         [dense](const Vector2f& p) { return polyline_distance(dense, false, p); }, false,
                         Vector2f(0.f, 0.f), 0.4f});
    }
    return cases;
}

// The numeric values index the name table in case_name, so the order of both must stay the same.
enum class Paint { Fill, Stroke, Both };

class SampleBoundaryTest : public ::testing::TestWithParam<std::tuple<int, Paint>> {};

// Walks the ordered draws once. Each valid draw is checked for its normal and its place relative
// to the outline, then compared with its successor for density. The totals at the end make sure
// enough draws took part.
TEST_P(SampleBoundaryTest, PointsOnBoundaryUnitNormalsAndMatchingDensity) {
    const ShapeCase sc = shape_cases()[std::get<0>(GetParam())];
    const Paint paint = std::get<1>(GetParam());
    SceneBuilder in;
    const int shape = sc.add(in);
    const PaintRef color = in.constant(Vector4f(1.f, 0.f, 0.f, 1.f));
    // A default PaintRef leaves that side of the group unpainted, so the Fill and Stroke variants
    // must produce draws of their own kind only.
    in.add_group({shape}, paint != Paint::Stroke ? color : PaintRef{}, paint != Paint::Fill ? color : PaintRef{});
    const auto scene = in.build();
    const int n = 6000;
    const std::vector<Drawn> drawn = draw_all(*scene, 0, shape, n);
    int valid = 0, strokes = 0, pairs = 0, bad_pairs = 0;
    for (int i = 0; i < n; i++) {
        const Drawn& d = drawn[i];
        // Written this way, the test also skips a NaN pdf. Such draws lower the valid count, which
        // the 90 percent bound below limits; the isfinite check then catches infinity.
        if (!(d.pdf > 0)) continue;
        valid++;
        SCOPED_TRACE(sc.name + " sample " + std::to_string(i));
        ASSERT_TRUE(std::isfinite(d.pdf));
        ASSERT_NEAR(length(d.normal), 1.f, 1e-4f);
        // Direction 0 stands for a fill sample, and -1 and +1 for the two edges of the stroke.
        const int dir = d.data.stroke_perturb_direction;
        EXPECT_EQ(d.data.is_stroke, dir != 0);
        if (paint == Paint::Fill) {
            EXPECT_FALSE(d.data.is_stroke);
        }
        if (paint == Paint::Stroke) {
            EXPECT_TRUE(d.data.is_stroke);
        }
        // Arcs are told apart from offset edges because their base normal already points from the
        // centre of the arc to the sample, whichever direction was drawn. The sides of a rectangle
        // have piece values of their own, so for it the test starts at rect_corner.
        const bool disc = (sc.name.rfind("path", 0) == 0 && d.data.piece >= 0) ||
                          (sc.name == "rect" && d.data.piece >= boundary_piece::rect_corner);
        if (!d.data.is_stroke) {
            EXPECT_LT(sc.outline_distance(d.pt), 2e-3f);
            // All three shapes with a centre are convex, so an outward normal has a positive dot
            // product with the offset from the centre. Paths get no such test.
            if (sc.has_centre) {
                EXPECT_GT(dot(d.normal, d.pt - sc.centre), 0.f);
            }
        } else if (disc) {
            // A cap, join or corner arc: on the circle of the stroke radius around an outline point.
            const Vector2f centre = d.pt - d.data.base_normal * sc.stroke_width;
            EXPECT_LT(sc.outline_distance(centre), 2e-3f);
            EXPECT_NEAR(dot(d.normal, d.data.base_normal), 1.f, 1e-5f);
            strokes++;
        } else {
            // An offset edge: one stroke radius from the outline, normal pointing away from it.
            const Vector2f base = d.pt - d.data.base_normal * (float(dir) * sc.stroke_width);
            // Undoes the offset. On the circle of radius 3 with stroke width 0.8, the inner edge
            // has direction -1 and radius 2.2; subtracting -0.8 times the outward base normal
            // leads back to radius 3. The boundary normal points inwards there, hence the factor
            // dir in the next check.
            EXPECT_LT(sc.outline_distance(base), 2e-3f);
            EXPECT_GT(dot(d.normal, d.data.base_normal) * float(dir), 0.99f);
            strokes++;
        }
        // Both neighbours must be valid and on the same piece, since the distance between points
        // of different pieces says nothing about the density.
        if (i + 1 < n && drawn[i + 1].pdf > 0 && same_piece(d, drawn[i + 1])) {
            // Neighbouring points are about 1 / (n * pdf) apart along the curve, so this product
            // does not depend on n or on the size of the shape.
            const float spacing = distance(d.pt, drawn[i + 1].pt) * float(n) * d.pdf;
            // Neighbours across a segment or branch boundary of the same piece can jump.
            if (spacing < 5.f) {
                pairs++;
                const float expected = expected_spacing(d, sc.name.rfind("path", 0) == 0);
                if (std::fabs(spacing - expected) > 0.02f * expected) bad_pairs++;
            }
        }
    }
    EXPECT_GT(valid, n * 9 / 10);
    if (paint != Paint::Fill) {
        EXPECT_GT(strokes, 0);
    }
    // Guards the cutoff above: if many neighbours were dropped as jumps, a wrong density could go
    // unnoticed with bad_pairs still 0.
    EXPECT_GT(pairs, valid * 9 / 10);
    EXPECT_EQ(bad_pairs, 0) << "of " << pairs << " neighbour pairs";
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so path-closed with
// a fill becomes path_closed_fill.
std::string case_name(const ::testing::TestParamInfo<std::tuple<int, Paint>>& info) {
    static const char* paints[] = {"fill", "stroke", "both"};
    std::string s = shape_cases()[std::get<0>(info.param)].name + "_" + paints[int(std::get<1>(info.param))];
    for (char& c : s)
        if (c == '-') c = '_';
    return s;
}

// The end of the range is exclusive: indices 0 to 4 with three paints give 15 tests.
INSTANTIATE_TEST_SUITE_P(AllShapes, SampleBoundaryTest,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Values(Paint::Fill, Paint::Stroke, Paint::Both)),
                         case_name);

// Stroke edges of a path with varying thickness: the offset point sits at the
// interpolated radius and the density follows the offset curve's own length element.
TEST(SampleBoundary, VaryingThicknessOffsetDensity) {
    // A single cubic with one radius for each control point. As the radius changes along the
    // curve, the offset edge has a different speed from the centre line, and a density taken from
    // the centre line alone would miss the 2 percent tolerance.
    SceneBuilder in;
    const int shape = in.add_path(PathDesc{{2}, {0, 0, 2, 4, 6, 4, 8, 0}, {0.3f, 1.2f, 0.6f, 1.0f}, false, false});
    in.add_group({shape}, {}, in.constant(Vector4f(1.f, 0.f, 0.f, 1.f)));
    const auto scene = in.build();
    const int n = 40000;
    const auto drawn = draw_all(*scene, 0, shape, n);
    int pairs = 0, bad = 0;
    for (int i = 0; i + 1 < n; i++) {
        if (!(drawn[i].pdf > 0) || !(drawn[i + 1].pdf > 0) || !same_piece(drawn[i], drawn[i + 1])) continue;
        const float spacing = distance(drawn[i].pt, drawn[i + 1].pt) * float(n) * drawn[i].pdf;
        // Leaves out jumps within one piece, as in the test above. The minimum on pairs below
        // keeps this from emptying the comparison.
        if (spacing > 5.f) continue;
        pairs++;
        const float expected = expected_spacing(drawn[i], true);
        if (std::fabs(spacing - expected) > 0.02f * expected) bad++;
    }
    EXPECT_GT(pairs, n / 2);
    EXPECT_EQ(bad, 0);
}

// Fixed values on the simplest inputs.
TEST(SampleBoundary, CircleFillAndInnerStrokeEdge) {
    SceneBuilder in;
    const int c = in.add_circle(3.f, Vector2f(1.f, 2.f), 0.5f);
    const PaintRef red = in.constant(Vector4f(1.f, 0.f, 0.f, 1.f));
    // Group 0 fills the circle and group 1 strokes the same circle, so each call below sees just
    // one kind of boundary.
    in.add_group({c}, red);
    in.add_group({c}, {}, red);
    const auto scene = in.build();
    const SceneData sd = get_scene_data(*scene);
    Vector2f n;
    float pdf;
    BoundaryData data;
    // t = 0 is angle 0, so the point is (1 + 3, 2). The density is one over the circumference, 1 /
    // (2 pi 3), or about 0.053.
    Vector2f p = sample_boundary(sd, 0, c, 0.f, n, pdf, data);
    EXPECT_NEAR(p.x, 4.f, 1e-6f);
    EXPECT_NEAR(p.y, 2.f, 1e-6f);
    EXPECT_NEAR(n.x, 1.f, 1e-6f);
    EXPECT_FLOAT_EQ(pdf, 1.f / (6.2831855f * 3.f));
    EXPECT_FALSE(data.is_stroke);
    // Stroke only, t = 0.25: inner edge at theta = pi. The inner circle has radius 2.5,
    // so the density per unit length is 0.5 / (2 pi 2.5).
    p = sample_boundary(sd, 1, c, 0.25f, n, pdf, data);
    // The lower half of [0, 1] goes to the inner edge, so 0.25 becomes 0.25 / 0.5 = 0.5 of a turn.
    // That puts x at 1 - 2.5 = -1.5, and the normal points back to the centre, along +x.
    EXPECT_NEAR(p.x, -1.5f, 1e-5f);
    EXPECT_NEAR(p.y, 2.f, 1e-5f);
    EXPECT_NEAR(n.x, 1.f, 1e-6f);
    EXPECT_NEAR(pdf, 0.5f / (6.2831855f * 2.5f), 1e-7f);
    EXPECT_TRUE(data.is_stroke);
    EXPECT_EQ(data.stroke_perturb_direction, -1);
}

TEST(SampleBoundary, SquareWalksBottomTopThenSides) {
    Rect r{Vector2f(0.f, 0.f), Vector2f(1.f, 1.f)};
    Vector2f n;
    // This overload takes pdf as input too, so it is set to 1 before each call. The result
    // expected for the unit square is one over the perimeter, 0.25.
    float pdf = 1;
    BoundaryData data{};
    // The bottom side takes the first quarter of [0, 1], so t = 0.1 lies at 0.1 / 0.25 = 0.4 along
    // it.
    Vector2f p = sample_boundary(r, 0.1f, n, pdf, data, 0, 0.f);
    EXPECT_NEAR(p.x, 0.4f, 1e-6f);
    EXPECT_EQ(p.y, 0.f);
    EXPECT_EQ(n, Vector2f(0.f, -1.f));
    EXPECT_FLOAT_EQ(pdf, 0.25f);
    EXPECT_EQ(data.piece, boundary_piece::rect_bottom);
    pdf = 1;
    // t = 0.5 is the far end of the second quarter: it must still count as the top side, at (1,
    // 1), not as the start of a vertical side.
    p = sample_boundary(r, 0.5f, n, pdf, data, 0, 0.f);
    EXPECT_EQ(p, Vector2f(1.f, 1.f));
    EXPECT_EQ(n, Vector2f(0.f, 1.f));
    EXPECT_EQ(data.piece, boundary_piece::rect_top);
    pdf = 1;
    p = sample_boundary(r, 0.8f, n, pdf, data, 0, 0.f);
    EXPECT_EQ(data.piece, boundary_piece::rect_right);
    EXPECT_EQ(p.x, 1.f);
}

// Degenerate but valid inputs never abort; they give a finite sample or pdf 0.
TEST(SampleBoundary, DegenerateInputs) {
    // Zero height: only bottom and top edges (and, stroked, the corner arcs).
    Rect flat{Vector2f(0.f, 1.f), Vector2f(3.f, 1.f)};
    for (int dir : {0, -1, 1}) {
        for (int i = 0; i < 1000; i++) {
            Vector2f n(0.f, 0.f);
            float pdf = 1;
            BoundaryData data{};
            sample_boundary(flat, (i + 0.5f) / 1000, n, pdf, data, dir, 0.5f);
            if (dir < 0) {
                // No hole, so no inner edge (it would double the outer one).
                ASSERT_EQ(pdf, 0.f);
                continue;
            }
            ASSERT_TRUE(pdf > 0 && std::isfinite(pdf));
            // The vertical sides have length 0 and must not be chosen, because a density per unit
            // length has no finite value there.
            EXPECT_TRUE(data.piece == boundary_piece::rect_bottom || data.piece == boundary_piece::rect_top ||
                        data.piece >= boundary_piece::rect_corner);
        }
    }
    // A straight segment: point, normal and pmf / length.
    SceneBuilder in;
    const int line = in.add_path(PathDesc{{0}, {0, 0, 2, 0}, {}, false, false});
    // All four control points of this cubic coincide, so its length is 0. The next path starts
    // with a zero-length line but has real segments after it.
    const int coincident = in.add_path(PathDesc{{2}, {1, 1, 1, 1, 1, 1, 1, 1}, {}, false, false});
    const int zero_seg = in.add_path(PathDesc{{0, 0, 0}, {0, 0, 0, 0, 3, 0, 3, 3}, {}, true, false}, 0.5f);
    const PaintRef red = in.constant(Vector4f(1.f, 0.f, 0.f, 1.f));
    in.add_group({line, coincident, zero_seg}, red, red);
    const auto scene = in.build();
    const SceneData sd = get_scene_data(*scene);
    const Path& path = *static_cast<const Path*>(sd.shapes[line].ptr);
    Vector2f n;
    float pdf = 1;
    BoundaryData data{};
    // Calls the path overload directly with the length tables that belong to this shape id. The
    // tables and the path must come from the same scene.
    Vector2f p = sample_boundary(path, sd.path_length_cdf[line], sd.path_length_pmf[line], sd.path_point_id_map[line],
                                 sd.shapes_length[line], 0.5f, n, pdf, data, 0, 0.f);
    EXPECT_NEAR(p.x, 1.f, 1e-6f);
    EXPECT_EQ(n, Vector2f(0.f, 1.f));
    // The pmf is the chance of picking this segment, and the segment is 2 long, so the density
    // along it is pmf / 2.
    EXPECT_FLOAT_EQ(pdf, sd.path_length_pmf[line][0] / 2);
    for (int s : {coincident, zero_seg}) {
        for (int i = 0; i < 2000; i++) {
            n = Vector2f(0.f, 0.f);
            // Both outputs are cleared before each draw, so a result left over from the previous
            // one cannot pass for a valid sample.
            pdf = 0;
            p = sample_boundary(sd, 0, s, (i + 0.5f) / 2000, n, pdf, data);
            // A degenerate path may refuse a draw with pdf 0, but a draw that reports a positive
            // density must also come with a finite point.
            ASSERT_TRUE(pdf == 0 || (std::isfinite(pdf) && pdf > 0 && isfinite(p)));
        }
    }
}

}  // namespace

// Cap and join edges under every non-round style: unit normals, a density that matches
// the spacing of the points, and every point on the stroke's outline or inside it (one
// side at least is covered), with outline points among them.
TEST(SampleBoundary, CapAndJoinEdgesLieOnTheStroke) {
    struct Style {
        StrokeCap cap;
        StrokeJoin join;
        float miter_limit;
    };
    // The two miter limits cover a generous and a tight bound for the same join. The last style
    // pairs square caps with round joins, so flat edges and arcs occur in one path.
    const Style styles[] = {{StrokeCap::Butt, StrokeJoin::Miter, 4.f},
                            {StrokeCap::Square, StrokeJoin::Bevel, 4.f},
                            {StrokeCap::Butt, StrokeJoin::Miter, 1.5f},
                            {StrokeCap::Square, StrokeJoin::Round, 4.f}};
    for (const Style& style : styles) {
        for (int shape_kind = 0; shape_kind < 3; shape_kind++) {
            if (shape_kind == 1 && style.join == StrokeJoin::Round) {
                continue;  // a closed path has no caps: only discs
            }
            SceneBuilder in;
            int shape = 0;
            if (shape_kind == 0) {
                shape = in.add_path(PathDesc{{0, 0, 1, 0}, {0, 0, 5, 1, 2, 4, 4, 7, 7, 5, 9, 8}, {}, false, false}, 0.6f);
            } else if (shape_kind == 1) {
                shape = in.add_path(PathDesc{{0, 2, 0}, {0, 0, 6, 0, 8, 3, 3, 5, 5, 7}, {}, true, false}, 0.5f);
            } else {
                shape = in.add_rect(Vector2f(-1.f, 0.5f), Vector2f(4.f, 3.5f), 0.7f);
            }
            in.add_group({shape}, PaintRef{}, in.constant(Vector4f(1.f, 0.f, 0.f, 1.f)));
            // The style belongs to the group and is set before build(), so the built scene is made
            // from it.
            in.groups.back().stroke_cap = style.cap;
            in.groups.back().stroke_join = style.join;
            in.groups.back().miter_limit = style.miter_limit;
            const auto scene = in.build();
            const SceneData sd = get_scene_data(*scene);
            const int n = 20000;
            const std::vector<Drawn> drawn = draw_all(*scene, 0, shape, n);
            int pieces = 0, outline = 0, pairs = 0, bad_pairs = 0;
            for (int i = 0; i < n; i++) {
                const Drawn& d = drawn[i];
                // Keeps cap and join edges and, for the rectangle, its corners. Ordinary offset
                // edges and round path discs are skipped here.
                const bool piece = d.data.piece == boundary_piece::path_stroke_piece ||
                                   (shape_kind == 2 && d.data.piece >= boundary_piece::rect_corner);
                if (!(d.pdf > 0) || !piece) continue;
                SCOPED_TRACE("shape " + std::to_string(shape_kind) + " sample " + std::to_string(i));
                pieces++;
                ASSERT_NEAR(length(d.normal), 1.f, 1e-4f);
                const float eps = 1e-3f;
                // Probes 1e-3 to each side along the normal. On the outline of the stroke exactly
                // one probe is covered; where the edge runs inside the rest of the stroke both
                // are. Neither being covered would mean that the point is off the stroke.
                const bool in_side = within_distance(sd, 0, d.pt - d.normal * eps);
                const bool out_side = within_distance(sd, 0, d.pt + d.normal * eps);
                EXPECT_TRUE(in_side || out_side);
                // Adds 1 for a point with one covered side, that is, a point on the visible
                // outline.
                outline += in_side != out_side;
                // Flat edges of one piece can share a piece value, so nearly equal normals are
                // needed to stay on one edge. Round joins are exempt because the normal turns
                // along an arc.
                if (i + 1 < n && drawn[i + 1].pdf > 0 && drawn[i + 1].data.piece == d.data.piece &&
                    drawn[i + 1].data.stroke_perturb_direction == d.data.stroke_perturb_direction &&
                    (style.join == StrokeJoin::Round || dot(drawn[i + 1].normal, d.normal) > 0.9999f)) {  // same edge
                    const float spacing = distance(d.pt, drawn[i + 1].pt) * float(n) * d.pdf;
                    // Paths reach their pieces from both stroke directions.
                    const float expected = shape_kind == 2 ? 1.f : 2.f;
                    // Drops neighbours that coincide and those that jump to another edge. What
                    // remains must be within 3 percent of the expected spacing, so a path pair at
                    // 2.5 is counted and bad, while one at 3.5 is ignored.
                    if (spacing < 1.5f * expected && spacing > 1e-3f) {
                        pairs++;
                        if (std::fabs(spacing - expected) > 0.03f * expected) bad_pairs++;
                    }
                }
            }
            // These minimums keep the test from passing on too little evidence: enough draws must
            // land on caps, joins or corners, over a quarter of them on the outline, and over half
            // must form a pair.
            EXPECT_GT(pieces, 100);
            EXPECT_GT(outline, pieces / 4);
            EXPECT_GT(pairs, pieces / 2);
            EXPECT_EQ(bad_pairs, 0) << "of " << pairs << " neighbour pairs";
        }
    }
}
