#include "engine/tiles.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "geometry/stroke_pieces.h"
#include "geometry/winding_number.h"
#include "scene/bvh_traversal.h"

namespace {

// Canvas units the tile grows by before it is classified, far above the rounding of
// mapping a sample into shape space.
constexpr float kTileMargin = 1e-2f;

bool overlaps(const AABB& a, const AABB& b) {
    return a.p_min.x <= b.p_max.x && b.p_min.x <= a.p_max.x && a.p_min.y <= b.p_max.y && b.p_min.y <= a.p_max.y;
}

bool contains(const AABB& outer, const AABB& inner) {
    return outer.p_min.x < inner.p_min.x && inner.p_max.x < outer.p_max.x && outer.p_min.y < inner.p_min.y &&
           inner.p_max.y < outer.p_max.y;
}

bool is_affine(const Matrix3x3f& m) { return m(2, 0) == 0.f && m(2, 1) == 0.f && m(2, 2) == 1.f; }

// Where in the tile a closed path's winding number is taken, as fractions of the tile's
// sides: two points off any short decimal lattice, which must agree before a tile is
// settled. The tile centre lies on a lattice row that vertices of real drawings often
// sit on (a 16 x 16 drawing at 8 px per unit puts tile centres on whole units), where a
// ray test that counted both segments of a vertex once wound by one too many; points
// off the lattice keep the check independent of how vertex rows are counted.
constexpr float kProbeFractions[2][2] = {{0.3183099f, 0.4142136f}, {0.7071068f, 0.6180340f}};

// The tile in a group's shape space: its four corners, their box and the two points
// where a winding number is taken.
struct LocalTile {
    Vector2f corner[4];
    AABB box;
    Vector2f probe[2];
};

LocalTile map_tile(const Matrix3x3f& canvas_to_shape, const AABB& canvas_tile) {
    LocalTile t;
    const Vector2f c[4] = {canvas_tile.p_min, Vector2f(canvas_tile.p_max.x, canvas_tile.p_min.y),
                           Vector2f(canvas_tile.p_min.x, canvas_tile.p_max.y), canvas_tile.p_max};
    for (int i = 0; i < 4; i++) {
        t.corner[i] = xform_pt(canvas_to_shape, c[i]);
        t.box = merge(t.box, t.corner[i]);
    }
    const Vector2f size = canvas_tile.p_max - canvas_tile.p_min;
    for (int i = 0; i < 2; i++) {
        const Vector2f at(canvas_tile.p_min.x + kProbeFractions[i][0] * size.x,
                          canvas_tile.p_min.y + kProbeFractions[i][1] * size.y);
        t.probe[i] = xform_pt(canvas_to_shape, at);
    }
    return t;
}

// Halvings of a segment before a piece whose control box still meets the tile counts
// as meeting it: pieces of 1/64 of the segment. The control box of a whole cubic of the
// benchmark blobs spans a quarter of the blob, centre included, so box tests alone
// settled almost no tile inside a path; six halvings settle all but those within about
// a pixel of the outline.
constexpr int kSplitDepth = 6;

// Can the Bézier segment with control points p[0 .. n) come into `box`? Splits at
// t = 1/2 (de Casteljau) while its control box meets the box; conservative.
bool segment_meets(const Vector2f* p, int n, const AABB& box, int depth) {
    AABB hull;
    for (int i = 0; i < n; i++) {
        hull = merge(hull, p[i]);
    }
    if (!overlaps(hull, box)) {
        return false;
    }
    if (depth == 0) {
        return true;
    }
    Vector2f left[4], right[4], work[4];
    for (int i = 0; i < n; i++) {
        work[i] = p[i];
    }
    for (int level = 0; level < n; level++) {
        left[level] = work[0];
        right[n - 1 - level] = work[n - 1 - level];
        for (int i = 0; i + 1 < n - level; i++) {
            work[i] = 0.5f * (work[i] + work[i + 1]);
        }
    }
    return segment_meets(left, n, box, depth - 1) || segment_meets(right, n, box, depth - 1);
}

// Does any segment of the path come into `box`?
bool path_meets(const Path& path, const BVHNode* bvh, const AABB& box) {
    bool meets = false;
    for_each_path_segment_leaf(
        path, bvh, [&](const BVHNode& child) { return overlaps(child.box, box); },
        [&](int base_point_id, int point_id) {
            int ids[4];
            const int n = segment_point_ids(path, path.num_control_points[base_point_id], point_id, ids);
            Vector2f p[4];
            for (int i = 0; i < n; i++) {
                p[i] = path_point(path, ids[i]);
            }
            meets = segment_meets(p, n, box, kSplitDepth);
            return !meets;
        });
    return meets;
}

// The shape's winding number where it is the same at every point of the tile that
// the direct fill test can see, or false when it may vary. (A closed outline that
// does not come near the tile winds the same around all of it; see kProbeFractions.)
bool constant_winding(const SceneData& scene, int shape_id, const LocalTile& tile, int& winding) {
    const Shape& shape = scene.shapes[shape_id];
    const AABB& shape_box = scene.shapes_bbox[shape_id];
    if (!overlaps(shape_box, tile.box)) {
        winding = 0;  // the group walk never reaches this shape from inside the tile
        return true;
    }
    if (shape.type == ShapeType::Path) {
        const Path& path = *static_cast<const Path*>(shape.ptr);
        const BVHNode* bvh = scene.path_bvhs[shape_id];
        // An open outline's winding number changes across the ray through its ends.
        if (!path.is_closed || !contains(shape_box, tile.box) || path_meets(path, bvh, tile.box)) {
            return false;
        }
        winding = compute_winding_number(shape, bvh, tile.probe[0]);
        return compute_winding_number(shape, bvh, tile.probe[1]) == winding;
    }
    // Circles, ellipses and rectangles are convex: all corners inside, all inside.
    for (const Vector2f& c : tile.corner) {
        if (compute_winding_number(shape, nullptr, c) != 1) {
            return false;
        }
    }
    winding = 1;
    return true;
}

// The group's fill region over the tile, whether or not the group paints it.
TileFill classify_region(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape)) {
        return TileFill::Test;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return TileFill::Test;
    }
    int total = 0;
    for (int i = 0; i < group.num_shapes; i++) {
        int w = 0;
        if (!constant_winding(scene, group.shape_ids[i], tile, w)) {
            return TileFill::Test;
        }
        total += w;
    }
    const bool inside = group.use_even_odd_rule ? (std::abs(total) % 2 == 1) : total != 0;
    return inside ? TileFill::Covers : TileFill::Missing;
}

TileFill classify_fill(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    if (scene.shape_groups[group_id].fill_color == nullptr) {
        return TileFill::Missing;
    }
    return classify_region(scene, group_id, canvas_tile);
}

// The intersection of the group's clip regions over the tile (Covers when unclipped).
TileFill classify_clip(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    TileFill result = TileFill::Covers;
    for (int c = scene.shape_groups[group_id].clip_group_id; c >= 0; c = scene.shape_groups[c].clip_group_id) {
        const TileFill region = classify_region(scene, c, canvas_tile);
        if (region == TileFill::Missing) {
            return TileFill::Missing;
        }
        if (region == TileFill::Test) {
            result = TileFill::Test;
        }
    }
    return result;
}

// Can the group's stroke cover a point of the tile? Not when, for every shape, the tile
// grown by the stroke's reach (its radius, times the cap and join factor for a path)
// misses the shape's box or (for a path) every segment: a covering point lies within
// that reach of a point of the outline.
bool stroke_may_cover(const SceneData& scene, int group_id, const AABB& canvas_tile) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape)) {
        return true;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return true;
    }
    for (int i = 0; i < group.num_shapes; i++) {
        const int shape_id = group.shape_ids[i];
        // Square caps and miter tips reach past the stroke radius of a path.
        const float reach_factor =
            scene.shapes[shape_id].type == ShapeType::Path ? stroke_reach_factor(stroke_style(group)) : 1.f;
        const float r = shape_stroke_radius(scene, shape_id) * reach_factor + kTileMargin;
        const AABB reach(tile.box.p_min - r, tile.box.p_max + r);
        if (!overlaps(scene.shapes_bbox[shape_id], reach)) {
            continue;
        }
        const Shape& shape = scene.shapes[shape_id];
        if (shape.type != ShapeType::Path) {
            return true;
        }
        // The approximate distance of quadratics strokes with stroke_width even where a
        // thickness array bounds the radius lower: left to the per-sample test.
        const Path& path = *static_cast<const Path*>(shape.ptr);
        if (path.use_distance_approx || path_meets(path, scene.path_bvhs[shape_id], reach)) {
            return true;
        }
    }
    return false;
}

// A tile's crossing sets while the tile is built: offsets into the tile's own arrays
// (which still grow), turned into pointers once the tile is done.
struct CrossingSetDraft {
    float right, top;
    int reference_winding;
    int segments_begin, segments_end, direct_begin, direct_end, rows_begin, rows_end;
};

struct StrokeSetDraft {
    int candidates_begin, candidates_end, direct_begin, direct_end;
};

struct TileDraft {
    std::vector<TileLayer> layers;
    std::vector<int> crossing_set_of_layer;  // -1: none
    std::vector<CrossingSetDraft> sets;
    std::vector<CrossingSegment> segments;
    std::vector<int> direct_shape_ids;
    std::vector<float> vertex_rows;
    std::vector<int> stroke_set_of_layer;  // -1: none
    std::vector<StrokeSetDraft> stroke_sets;
    std::vector<StrokeCandidate> stroke_candidates;
    std::vector<int> stroke_direct_ids;
};

// The control hull of a Bézier piece, in double.
struct HullD {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;

    void add(const TVector2<double>& p) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    void add(const HullD& h) {
        x0 = std::min(x0, h.x0), y0 = std::min(y0, h.y0), x1 = std::max(x1, h.x1), y1 = std::max(y1, h.y1);
    }
    bool meets(const AABB& b) const {
        return x0 <= double(b.p_max.x) && double(b.p_min.x) <= x1 && y0 <= double(b.p_max.y) &&
               double(b.p_min.y) <= y1;
    }
};

// The parameter intervals [t0, t1] of length 2^-kSplitDepth whose control hull meets
// the box, in increasing order, by halving the cubic q (in double).
void cubic_parts_meeting(const TVector2<double> q[4], double t0, double t1, const AABB& box, int depth,
                         std::vector<std::pair<double, double>>& parts, std::vector<HullD>& hulls) {
    HullD hull;
    for (int i = 0; i < 4; i++) {
        hull.add(q[i]);
    }
    if (!hull.meets(box)) {
        return;
    }
    if (depth == 0) {
        parts.emplace_back(t0, t1);
        hulls.push_back(hull);
        return;
    }
    const TVector2<double> m01 = 0.5 * (q[0] + q[1]), m12 = 0.5 * (q[1] + q[2]), m23 = 0.5 * (q[2] + q[3]);
    const TVector2<double> m012 = 0.5 * (m01 + m12), m123 = 0.5 * (m12 + m23);
    const TVector2<double> mid = 0.5 * (m012 + m123);
    const TVector2<double> left[4] = {q[0], m01, m012, mid}, right[4] = {mid, m123, m23, q[3]};
    const double tm = 0.5 * (t0 + t1);
    cubic_parts_meeting(left, t0, tm, box, depth - 1, parts, hulls);
    cubic_parts_meeting(right, tm, t1, box, depth - 1, parts, hulls);
}

// The box around a hull, grown against the rounding of the halvings and of the float
// box (far below a pixel, far above either rounding).
AABB grown_float_box(const HullD& h) {
    const double size = std::max(std::max(std::fabs(h.x0), std::fabs(h.x1)), std::max(std::fabs(h.y0), std::fabs(h.y1)));
    const double grow = 1e-5 * (1.0 + size);
    return AABB(Vector2f(float(h.x0 - grow), float(h.y0 - grow)), Vector2f(float(h.x1 + grow), float(h.y1 + grow)));
}

// Halved pieces a run of a cubic holds at most: short runs have tight hulls, which
// settle most crossings without a root search, against more runs for a sample to walk.
constexpr int kMaxRunPieces = 4;

// Appends the parts of segment s that meet the box: the whole line or quadratic, and
// for a cubic each run of consecutive halved pieces meeting it, with the run's hull.
void append_crossing_parts(CrossingSegment s, const AABB& box, std::vector<CrossingSegment>& out) {
    if (s.num_points < 4) {
        if (!segment_meets(s.p, s.num_points, box, kSplitDepth)) {
            return;
        }
        HullD hull;
        for (int i = 0; i < s.num_points; i++) {
            hull.add(TVector2<double>(s.p[i]));
        }
        s.t_begin = 0.f;
        s.t_end = 1.f;
        s.hull = grown_float_box(hull);
        prepare_crossing_axes(s);
        out.push_back(s);
        return;
    }
    const TVector2<double> q[4] = {TVector2<double>(s.p[0]), TVector2<double>(s.p[1]), TVector2<double>(s.p[2]),
                                   TVector2<double>(s.p[3])};
    std::vector<std::pair<double, double>> parts;
    std::vector<HullD> hulls;
    cubic_parts_meeting(q, 0.0, 1.0, box, kSplitDepth, parts, hulls);
    for (size_t i = 0; i < parts.size();) {
        size_t j = i + 1;
        HullD hull = hulls[i];
        while (j < parts.size() && parts[j].first == parts[j - 1].second && j - i < size_t(kMaxRunPieces)) {
            hull.add(hulls[j]);
            j++;
        }
        // The halving parameters are dyadic: exact in float.
        s.t_begin = float(parts[i].first);
        s.t_end = float(parts[j - 1].second);
        s.hull = grown_float_box(hull);
        prepare_crossing_axes(s);
        out.push_back(s);
        i = j;
    }
}

// Flatness a stroke's cubic pieces are halved to (shape units), and the most halvings:
// samples within about twice the flatness of the stroke's edge take the direct test.
constexpr double kStrokeFlatness = 0.02;
constexpr int kStrokeMaxDepth = 10;

// The largest distance from the inner control points to the chord q0 q3.
double chord_flatness(const TVector2<double> q[4]) {
    const TVector2<double> chord = q[3] - q[0];
    const double length_squared = dot(chord, chord);
    double worst = 0;
    for (int i = 1; i < 3; i++) {
        double t = length_squared > 0 ? dot(q[i] - q[0], chord) / length_squared : 0;
        t = std::min(std::max(t, 0.0), 1.0);
        const TVector2<double> d = q[i] - (q[0] + t * chord);
        worst = std::max(worst, std::sqrt(dot(d, d)));
    }
    return worst;
}

// Appends the nearly straight pieces of cubic q whose hull meets `reach`.
void append_stroke_pieces(const TVector2<double> q[4], int depth, const AABB& reach, StrokeCandidate piece,
                          std::vector<StrokeCandidate>& out) {
    HullD hull;
    for (int i = 0; i < 4; i++) {
        hull.add(q[i]);
    }
    if (!hull.meets(reach)) {
        return;
    }
    const double flatness = chord_flatness(q);
    if (flatness > kStrokeFlatness && depth < kStrokeMaxDepth) {
        const TVector2<double> m01 = 0.5 * (q[0] + q[1]), m12 = 0.5 * (q[1] + q[2]), m23 = 0.5 * (q[2] + q[3]);
        const TVector2<double> m012 = 0.5 * (m01 + m12), m123 = 0.5 * (m12 + m23);
        const TVector2<double> mid = 0.5 * (m012 + m123);
        const TVector2<double> left[4] = {q[0], m01, m012, mid}, right[4] = {mid, m123, m23, q[3]};
        append_stroke_pieces(left, depth + 1, reach, piece, out);
        append_stroke_pieces(right, depth + 1, reach, piece, out);
        return;
    }
    for (int i = 0; i < 4; i++) {
        piece.p[i] = Vector2f(float(q[i].x), float(q[i].y));
    }
    piece.hull = grown_float_box(hull);
    // The same growth covers the rounding of the stored control points.
    const float grow = piece.hull.p_max.x - float(hull.x1);
    piece.flatness = float(flatness) + 2.f * std::max(grow, 0.f) + 1e-6f;
    out.push_back(piece);
}

// Appends the stroke candidates of a stroked group that may cover a point of the tile,
// or returns -1 when the group's stroke keeps its direct test there.
int draft_stroke_set(const SceneData& scene, int group_id, const AABB& canvas_tile, TileDraft& draft) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape) || !is_all_round(stroke_style(group))) {
        return -1;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return -1;
    }
    StrokeSetDraft set{int(draft.stroke_candidates.size()), 0, int(draft.stroke_direct_ids.size()), 0};
    for (int i = 0; i < group.num_shapes; i++) {
        const int shape_id = group.shape_ids[i];
        const Shape& shape = scene.shapes[shape_id];
        const float r = shape.stroke_width;
        // A thickness array may reach past the stroke width.
        const float r_max = std::max(r, shape_stroke_radius(scene, shape_id)) + kTileMargin;
        const AABB reach(tile.box.p_min - r_max, tile.box.p_max + r_max);
        if (!overlaps(scene.shapes_bbox[shape_id], reach)) {
            continue;  // no point of the tile comes within the radius of the shape
        }
        const Path* path = shape.type == ShapeType::Path ? static_cast<const Path*>(shape.ptr) : nullptr;
        if (path == nullptr || path->thickness != nullptr || path->use_distance_approx || !(r > 0.f) ||
            !std::isfinite(r)) {
            draft.stroke_direct_ids.push_back(shape_id);
            continue;
        }
        for_each_path_segment_leaf(
            *path, scene.path_bvhs[shape_id], [&](const BVHNode& child) { return overlaps(child.box, reach); },
            [&](int base_point_id, int point_id) {
                int ids[4];
                const int kind = path->num_control_points[base_point_id];
                const int n = segment_point_ids(*path, kind, point_id, ids);
                StrokeCandidate c;
                c.radius = r;
                c.path = path;
                c.base_point_id = base_point_id;
                c.point_id = point_id;
                c.flatness = 0.f;
                HullD hull;
                TVector2<double> q[4];
                for (int k = 0; k < n; k++) {
                    c.p[k] = path_point(*path, ids[k]);
                    q[k] = TVector2<double>(c.p[k]);
                    hull.add(q[k]);
                }
                if (kind == 2) {
                    c.kind = -1;
                    append_stroke_pieces(q, 0, reach, c, draft.stroke_candidates);
                } else if (hull.meets(reach)) {
                    c.kind = kind;
                    c.hull = grown_float_box(hull);
                    draft.stroke_candidates.push_back(c);
                }
                return true;
            });
    }
    set.candidates_end = int(draft.stroke_candidates.size());
    set.direct_end = int(draft.stroke_direct_ids.size());
    draft.stroke_sets.push_back(set);
    return int(draft.stroke_sets.size()) - 1;
}

// The winding number the direct fill test sums at a shape-space point.
int direct_winding(const SceneData& scene, const ShapeGroup& group, const Vector2f& local_pt) {
    int w = 0;
    for (int i = 0; i < group.num_shapes; i++) {
        const int id = group.shape_ids[i];
        if (inside(scene.shapes_bbox[id], local_pt)) {
            w += compute_winding_number(scene.shapes[id], scene.path_bvhs[id], local_pt);
        }
    }
    return w;
}

// Appends the crossing set of a fill left to the per-sample test, or returns -1 when
// the tile has none for it.
int draft_crossing_set(const SceneData& scene, int group_id, const AABB& canvas_tile, TileDraft& draft) {
    const ShapeGroup& group = scene.shape_groups[group_id];
    if (!is_affine(group.canvas_to_shape)) {
        return -1;
    }
    const LocalTile tile = map_tile(group.canvas_to_shape, canvas_tile);
    if (!isfinite(tile.box.p_min) || !isfinite(tile.box.p_max)) {
        return -1;
    }
    CrossingSetDraft set{tile.box.p_max.x,
                         tile.box.p_min.y,
                         0,
                         int(draft.segments.size()),
                         0,
                         int(draft.direct_shape_ids.size()),
                         0,
                         int(draft.vertex_rows.size()),
                         0};
    const auto drop = [&] {
        draft.segments.resize(size_t(set.segments_begin));
        draft.direct_shape_ids.resize(size_t(set.direct_begin));
        draft.vertex_rows.resize(size_t(set.rows_begin));
        return -1;
    };
    const Vector2f corner(set.right, set.top);
    bool has_closed_path = false;
    for (int i = 0; i < group.num_shapes; i++) {
        const int shape_id = group.shape_ids[i];
        if (!overlaps(scene.shapes_bbox[shape_id], tile.box)) {
            continue;  // no point of the tile reaches the shape's test
        }
        const Shape& shape = scene.shapes[shape_id];
        const Path* path = shape.type == ShapeType::Path ? static_cast<const Path*>(shape.ptr) : nullptr;
        if (path == nullptr || !path->is_closed) {
            draft.direct_shape_ids.push_back(shape_id);
            continue;
        }
        has_closed_path = true;
        // The vertices: on the reference corner's row or the right edge the corner sum
        // and the ray test would meet them from different sides; points on their rows
        // take the direct test.
        for (int base = 0, point_id = 0; base < path->num_base_points;
             point_id += path->num_control_points[base] + 1, base++) {
            const Vector2f v = path_point(*path, point_id);
            if (v.y == set.top || (v.x == set.right && v.y >= tile.box.p_min.y && v.y <= tile.box.p_max.y)) {
                return drop();
            }
            if (v.y >= tile.box.p_min.y && v.y <= tile.box.p_max.y) {
                draft.vertex_rows.push_back(v.y);
            }
        }
        set.reference_winding += compute_winding_number(shape, scene.path_bvhs[shape_id], corner);
        for_each_path_segment_leaf(
            *path, scene.path_bvhs[shape_id], [&](const BVHNode& child) { return overlaps(child.box, tile.box); },
            [&](int base_point_id, int point_id) {
                int ids[4];
                CrossingSegment s;
                s.num_points = segment_point_ids(*path, path->num_control_points[base_point_id], point_id, ids);
                for (int k = 0; k < s.num_points; k++) {
                    s.p[k] = path_point(*path, ids[k]);
                }
                append_crossing_parts(s, tile.box, draft.segments);
                return true;
            });
    }
    set.segments_end = int(draft.segments.size());
    set.direct_end = int(draft.direct_shape_ids.size());
    set.rows_end = int(draft.vertex_rows.size());
    if (!has_closed_path) {
        return drop();  // nothing to save: every shape keeps its direct test
    }
    // Guard against a reference corner on a degenerate ray (through a vertex of the
    // outline, say): the set must reproduce the direct winding number at the probes.
    TileCrossings check;
    check.right = set.right;
    check.top = set.top;
    check.reference_winding = set.reference_winding;
    check.segments_begin = draft.segments.data() + set.segments_begin;
    check.segments_end = draft.segments.data() + set.segments_end;
    check.direct_shapes_begin = draft.direct_shape_ids.data() + set.direct_begin;
    check.direct_shapes_end = draft.direct_shape_ids.data() + set.direct_end;
    for (const Vector2f& probe : tile.probe) {
        if (tile_winding_number(scene, check, probe) != direct_winding(scene, group, probe)) {
            return drop();
        }
    }
    draft.sets.push_back(set);
    return int(draft.sets.size()) - 1;
}

// Moves a finished tile's arrays into its storage, makes its sets point into them and
// its layers at its sets.
void finish_tile(TileDraft& d, TileStorage& out) {
    out.vertex_rows = std::move(d.vertex_rows);
    out.crossing_segments = std::move(d.segments);
    out.direct_shape_ids = std::move(d.direct_shape_ids);
    out.stroke_candidates = std::move(d.stroke_candidates);
    out.stroke_direct_ids = std::move(d.stroke_direct_ids);
    const CrossingSegment* segments = out.crossing_segments.data();
    const int* direct = out.direct_shape_ids.data();
    const float* rows = out.vertex_rows.data();
    out.crossing_sets.reserve(d.sets.size());
    for (const CrossingSetDraft& s : d.sets) {
        TileCrossings c;
        c.right = s.right;
        c.top = s.top;
        c.reference_winding = s.reference_winding;
        c.segments_begin = segments + s.segments_begin;
        c.segments_end = segments + s.segments_end;
        c.direct_shapes_begin = direct + s.direct_begin;
        c.direct_shapes_end = direct + s.direct_end;
        c.vertex_rows_begin = rows + s.rows_begin;
        c.vertex_rows_end = rows + s.rows_end;
        out.crossing_sets.push_back(c);
    }
    const StrokeCandidate* candidates = out.stroke_candidates.data();
    const int* stroke_direct = out.stroke_direct_ids.data();
    out.stroke_sets.reserve(d.stroke_sets.size());
    for (const StrokeSetDraft& s : d.stroke_sets) {
        TileStroke t;
        t.candidates_begin = candidates + s.candidates_begin;
        t.candidates_end = candidates + s.candidates_end;
        t.direct_shapes_begin = stroke_direct + s.direct_begin;
        t.direct_shapes_end = stroke_direct + s.direct_end;
        out.stroke_sets.push_back(t);
    }
    for (size_t i = 0; i < d.layers.size(); i++) {
        TileLayer& layer = d.layers[i];
        const int set = d.crossing_set_of_layer[i];
        layer.crossings = set >= 0 ? &out.crossing_sets[size_t(set)] : nullptr;
        const int stroke_set = d.stroke_set_of_layer[i];
        layer.stroke = stroke_set >= 0 ? &out.stroke_sets[size_t(stroke_set)] : nullptr;
    }
}

}  // namespace

SceneTilesBuilder::SceneTilesBuilder(const SceneData& scene, int width, int height, int tile_pixels)
    : scene(scene), width(width), height(height) {
    tiles.tile_pixels = tile_pixels;
    tiles.tiles_x = (width + tile_pixels - 1) / tile_pixels;
    tiles.tiles_y = (height + tile_pixels - 1) / tile_pixels;
    const int num_tiles = tiles.tiles_x * tiles.tiles_y;
    tile_layers.resize(static_cast<size_t>(num_tiles));
    tiles.storage.resize(static_cast<size_t>(num_tiles));
}

int SceneTilesBuilder::num_tiles() const { return tiles.tiles_x * tiles.tiles_y; }

void SceneTilesBuilder::build_tile(int64_t tile_index) {
    const int tile_pixels = tiles.tile_pixels;
    const float sx = float(scene.canvas_width) / float(width), sy = float(scene.canvas_height) / float(height);
    const int64_t ty = tile_index / tiles.tiles_x;
    const int tx = int(tile_index % tiles.tiles_x);
    const float x0 = float(tx * tile_pixels), y0 = float(int(ty) * tile_pixels);
    const float x1 = float(std::min(width, (tx + 1) * tile_pixels));
    const float y1 = float(std::min(height, (int(ty) + 1) * tile_pixels));
    const AABB canvas_tile(Vector2f(x0 * sx - kTileMargin, y0 * sy - kTileMargin),
                           Vector2f(x1 * sx + kTileMargin, y1 * sy + kTileMargin));
    TileDraft draft;
    std::vector<TileLayer>& list = draft.layers;
    if (scene.num_shape_groups <= 0) {
        return;
    }
    for_each_bvh_leaf(
        scene.bvh_nodes, 2 * scene.num_shape_groups - 2,
        [&](const BVHNode& child) {
            const AABB grown(child.box.p_min - child.max_radius, child.box.p_max + child.max_radius);
            return overlaps(grown, canvas_tile);
        },
        [&](int group_id) {
            const ShapeGroup& group = scene.shape_groups[group_id];
            const TileFill clip = classify_clip(scene, group_id, canvas_tile);
            if (clip == TileFill::Missing) {
                return true;
            }
            const TileFill fill = classify_fill(scene, group_id, canvas_tile);
            const bool stroke = group.stroke_color != nullptr && stroke_may_cover(scene, group_id, canvas_tile);
            if (fill != TileFill::Missing || stroke) {
                list.push_back(TileLayer{group_id, fill, stroke, clip == TileFill::Test, nullptr, nullptr});
                draft.crossing_set_of_layer.push_back(
                    fill == TileFill::Test ? draft_crossing_set(scene, group_id, canvas_tile, draft) : -1);
                draft.stroke_set_of_layer.push_back(stroke ? draft_stroke_set(scene, group_id, canvas_tile, draft)
                                                           : -1);
            }
            return true;
        });
    // Group order, each layer keeping its crossing set.
    std::vector<int> order(list.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = int(i);
    }
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return list[size_t(a)].group_id < list[size_t(b)].group_id; });
    std::vector<TileLayer> sorted_layers;
    std::vector<int> sorted_sets, sorted_stroke_sets;
    for (const int i : order) {
        sorted_layers.push_back(list[size_t(i)]);
        sorted_sets.push_back(draft.crossing_set_of_layer[size_t(i)]);
        sorted_stroke_sets.push_back(draft.stroke_set_of_layer[size_t(i)]);
    }
    list.swap(sorted_layers);
    draft.crossing_set_of_layer.swap(sorted_sets);
    draft.stroke_set_of_layer.swap(sorted_stroke_sets);
    finish_tile(draft, tiles.storage[size_t(tile_index)]);
    tile_layers[size_t(tile_index)] = std::move(draft.layers);
}

SceneTiles SceneTilesBuilder::finish() {
    // Only the layer lists are joined; each tile's sets stay where the tile built them (the
    // serial copy of every tile's segments and candidates into shared arrays, with their
    // first-touch page faults, cost 3 ms of a 50 ms forward pass on 256 filled paths and 7
    // ms on the stroked ones at 15 threads).
    const int count = num_tiles();
    tiles.first.resize(size_t(count) + 1);
    size_t total = 0;
    for (int t = 0; t < count; t++) {
        tiles.first[size_t(t)] = int(total);
        total += tile_layers[size_t(t)].size();
    }
    tiles.first[size_t(count)] = int(total);
    tiles.layers.reserve(total);
    for (const std::vector<TileLayer>& layers : tile_layers) {
        tiles.layers.insert(tiles.layers.end(), layers.begin(), layers.end());
    }
    tile_layers.clear();
    return std::move(tiles);
}

SceneTiles build_scene_tiles(const SceneData& scene, int width, int height, int tile_pixels) {
    SceneTilesBuilder builder(scene, width, height, tile_pixels);
    // One tile per claim: tiles cost very different amounts (a row of them at once left
    // most threads idle behind the busiest rows).
    parallel_for_host([&builder](int64_t tile_index) { builder.build_tile(tile_index); }, builder.num_tiles(), 1);
    return builder.finish();
}

namespace {

// A tile's layers, each counting 1 and 2 more for each test it leaves to the samples.
int64_t tile_work(const SceneTiles& tiles, int tile) {
    int64_t work = 0;
    for (const TileLayer* layer = tiles.begin(tile); layer != tiles.end(tile); layer++) {
        work += 1 + (layer->fill == TileFill::Test ? 2 : 0) + (layer->test_stroke ? 2 : 0) + (layer->test_clip ? 2 : 0);
    }
    return work;
}

}  // namespace

double estimated_render_work(const SceneTiles& tiles, int width, int height, int samples_per_pixel) {
    double work = 0.0;
    for (int ty = 0; ty < tiles.tiles_y; ty++) {
        const int rows = std::min(height, (ty + 1) * tiles.tile_pixels) - ty * tiles.tile_pixels;
        for (int tx = 0; tx < tiles.tiles_x; tx++) {
            const int columns = std::min(width, (tx + 1) * tiles.tile_pixels) - tx * tiles.tile_pixels;
            work += double(tile_work(tiles, ty * tiles.tiles_x + tx)) * double(rows) * double(columns);
        }
    }
    return work * double(samples_per_pixel);
}

std::vector<int> pixel_rows_by_falling_work(const SceneTiles& tiles, int height) {
    std::vector<int64_t> work(size_t(std::max(tiles.tiles_y, 0)), 0);
    for (int ty = 0; ty < tiles.tiles_y; ty++) {
        for (int tx = 0; tx < tiles.tiles_x; tx++) {
            work[size_t(ty)] += tile_work(tiles, ty * tiles.tiles_x + tx);
        }
    }
    std::vector<int> tile_rows(work.size());
    for (size_t i = 0; i < tile_rows.size(); i++) {
        tile_rows[i] = int(i);
    }
    std::stable_sort(tile_rows.begin(), tile_rows.end(),
                     [&](int a, int b) { return work[size_t(a)] > work[size_t(b)]; });
    std::vector<int> rows;
    rows.reserve(size_t(std::max(height, 0)));
    for (const int ty : tile_rows) {
        for (int y = ty * tiles.tile_pixels; y < std::min(height, (ty + 1) * tiles.tile_pixels); y++) {
            rows.push_back(y);
        }
    }
    return rows;
}
