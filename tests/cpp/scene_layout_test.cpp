// Scene construction: the single buffer's layout, the copies and their zeroed
// derivative twins, and the empty scene.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene.h"
#include "scene_builder.h"

namespace {

// One expected block of the scene's buffer. The byte count is the unrounded size, and the name
// only labels failures.
struct Region {
    const void* start;
    size_t bytes;
    std::string name;
};

// Appends a paint's blocks in buffer order: record, derivative record, then for gradients the
// offsets and colors of the first followed by those of the second. The order of the push_back
// calls is itself what gets tested.
void add_paint_regions(std::vector<Region>& out, ColorType type, const void* paint, const void* d_paint,
                       const std::string& name) {
    // An absent paint takes no space, and its derivative must be absent as well.
    if (paint == nullptr) {
        EXPECT_EQ(d_paint, nullptr) << name;
        return;
    }
    if (type == ColorType::Constant) {
        out.push_back({paint, sizeof(Constant), name});
        out.push_back({d_paint, sizeof(Constant), "d_" + name});
        return;
    }
    const bool linear = type == ColorType::LinearGradient;
    const size_t record = linear ? sizeof(LinearGradient) : sizeof(RadialGradient);
    // Reads the stop arrays through the concrete gradient type, since the paint arrives as an
    // untyped pointer, and returns the number of stops.
    auto stops = [&](const void* p, float** offsets, float** colors) {
        if (linear) {
            *offsets = static_cast<const LinearGradient*>(p)->stop_offsets;
            *colors = static_cast<const LinearGradient*>(p)->stop_colors;
            return static_cast<const LinearGradient*>(p)->num_stops;
        }
        *offsets = static_cast<const RadialGradient*>(p)->stop_offsets;
        *colors = static_cast<const RadialGradient*>(p)->stop_colors;
        return static_cast<const RadialGradient*>(p)->num_stops;
    };
    float *offsets, *colors, *d_offsets, *d_colors;
    // Unlike the shape and group counts, the stop count is read from the scene's own record.
    const size_t n = static_cast<size_t>(stops(paint, &offsets, &colors));
    EXPECT_EQ(static_cast<size_t>(stops(d_paint, &d_offsets, &d_colors)), n);
    out.push_back({paint, record, name});
    out.push_back({d_paint, record, "d_" + name});
    out.push_back({offsets, n * sizeof(float), name + ".stop_offsets"});
    // Four floats per stop: three stops take 48 bytes of colors against 12 bytes of offsets.
    out.push_back({colors, 4 * n * sizeof(float), name + ".stop_colors"});
    out.push_back({d_offsets, n * sizeof(float), "d_" + name + ".stop_offsets"});
    out.push_back({d_colors, 4 * n * sizeof(float), "d_" + name + ".stop_colors"});
}

// Every region of the scene, in the documented layout order, with its size taken
// from the caller's counts.
std::vector<Region> layout_regions(const Scene& s, const SceneBuilder& in) {
    const size_t S = in.shapes.size(), G = in.groups.size();
    // Counts a shape once for each group that lists it, so T can exceed S. It sizes the four
    // sampling arrays.
    size_t T = 0;
    for (const ShapeGroup& g : in.groups) T += static_cast<size_t>(g.num_shapes);
    // The fixed tables come first, whatever the shapes are. The node count 2 * G - 1 requires at
    // least one group.
    std::vector<Region> r = {
        {s.shapes, S * sizeof(Shape), "shapes"},
        {s.d_shapes, S * sizeof(Shape), "d_shapes"},
        {s.shape_groups, G * sizeof(ShapeGroup), "shape_groups"},
        {s.d_shape_groups, G * sizeof(ShapeGroup), "d_shape_groups"},
        {s.sample_shapes_cdf, T * sizeof(float), "sample_shapes_cdf"},
        {s.sample_shapes_pmf, T * sizeof(float), "sample_shapes_pmf"},
        {s.sample_shape_id, T * sizeof(int), "sample_shape_id"},
        {s.sample_group_id, T * sizeof(int), "sample_group_id"},
        {s.shapes_length, S * sizeof(float), "shapes_length"},
        {s.path_length_cdf, S * sizeof(float*), "path_length_cdf"},
        {s.path_length_pmf, S * sizeof(float*), "path_length_pmf"},
        {s.path_point_id_map, S * sizeof(int*), "path_point_id_map"},
        {s.filter, sizeof(Filter), "filter"},
        {s.d_filter, sizeof(DFilter), "d_filter"},
        {s.shapes_bbox, S * sizeof(AABB), "shapes_bbox"},
        {s.path_bvhs, S * sizeof(BVHNode*), "path_bvhs"},
        {s.shape_groups_bvh_nodes, G * sizeof(BVHNode*), "shape_groups_bvh_nodes"},
        {s.bvh_nodes, (2 * G - 1) * sizeof(BVHNode), "bvh_nodes"},
    };
    size_t i = 0;
    // Walks the caller's shapes in step with the scene's, so the expected type and counts do not
    // depend on the copies under test.
    for (const Shape& caller : in.shapes) {
        const std::string name = "shape " + std::to_string(i);
        const Shape& shape = s.shapes[i];
        const Shape& d_shape = s.d_shapes[i];
        switch (caller.type) {
            case ShapeType::Circle:
            case ShapeType::Ellipse:
            case ShapeType::Rect: {
                const size_t bytes = caller.type == ShapeType::Circle    ? sizeof(Circle)
                                     : caller.type == ShapeType::Ellipse ? sizeof(Ellipse)
                                                                         : sizeof(Rect);
                r.push_back({shape.ptr, bytes, name});
                r.push_back({d_shape.ptr, bytes, "d_" + name});
                // The per-path tables have an entry for every shape, and shapes other than paths
                // must leave theirs null.
                EXPECT_EQ(s.path_bvhs[i], nullptr) << name;
                EXPECT_EQ(s.path_length_cdf[i], nullptr) << name;
                EXPECT_EQ(s.path_length_pmf[i], nullptr) << name;
                EXPECT_EQ(s.path_point_id_map[i], nullptr) << name;
                break;
            }
            case ShapeType::Path: {
                // cp is the caller's path and supplies the counts; p and dp are the scene's copy
                // and its derivative and supply the addresses.
                const Path& cp = *static_cast<const Path*>(caller.ptr);
                const Path& p = *static_cast<const Path*>(shape.ptr);
                const Path& dp = *static_cast<const Path*>(d_shape.ptr);
                const size_t B = static_cast<size_t>(cp.num_base_points), P = static_cast<size_t>(cp.num_points);
                r.push_back({shape.ptr, sizeof(Path), name});
                r.push_back({d_shape.ptr, sizeof(Path), "d_" + name});
                // The segment kinds are integers and get a single block here, while points and
                // thickness each get a second one for derivatives.
                r.push_back({p.num_control_points, B * sizeof(int), name + ".num_control_points"});
                r.push_back({p.points, 2 * P * sizeof(float), name + ".points"});
                r.push_back({dp.points, 2 * P * sizeof(float), "d_" + name + ".points"});
                // Without thickness no block is reserved, so the next one moves up. Both pointers
                // must then be null.
                if (cp.thickness != nullptr) {
                    r.push_back({p.thickness, P * sizeof(float), name + ".thickness"});
                    r.push_back({dp.thickness, P * sizeof(float), "d_" + name + ".thickness"});
                } else {
                    EXPECT_EQ(p.thickness, nullptr) << name;
                    EXPECT_EQ(dp.thickness, nullptr) << name;
                }
                r.push_back({s.path_length_cdf[i], B * sizeof(float), name + " cdf"});
                r.push_back({s.path_length_pmf[i], B * sizeof(float), name + " pmf"});
                r.push_back({s.path_point_id_map[i], B * sizeof(int), name + " point_id_map"});
                // One leaf per segment plus the internal nodes, so a path of three segments has
                // five nodes.
                r.push_back({s.path_bvhs[i], (2 * B - 1) * sizeof(BVHNode), name + " bvh"});
                break;
            }
        }
        i++;
    }
    size_t g = 0;
    for (const ShapeGroup& caller : in.groups) {
        const std::string name = "group " + std::to_string(g);
        const ShapeGroup& group = s.shape_groups[g];
        const ShapeGroup& d_group = s.d_shape_groups[g];
        // The fill's blocks come before the stroke's, and both before the group's id list.
        add_paint_regions(r, caller.fill_color_type, group.fill_color, d_group.fill_color, name + " fill");
        add_paint_regions(r, caller.stroke_color_type, group.stroke_color, d_group.stroke_color, name + " stroke");
        const size_t n = static_cast<size_t>(caller.num_shapes);
        r.push_back({group.shape_ids, n * sizeof(int), name + ".shape_ids"});
        r.push_back({s.shape_groups_bvh_nodes[g], (2 * n - 1) * sizeof(BVHNode), name + " bvh"});
        // The ids are not duplicated for the derivative group, so code holding one must take them
        // from the primal group.
        EXPECT_EQ(d_group.shape_ids, nullptr) << name;
        g++;
    }
    return r;
}

// The regions tile the buffer exactly: each starts where the previous one's
// 16-byte-rounded extent ends, and the last one ends at the end of the buffer.
void expect_exact_layout(const Scene& scene, const SceneBuilder& input) {
    const std::vector<Region> regions = layout_regions(scene, input);
    // The first region has to begin at the very start of the buffer.
    const uint8_t* expected = scene.buffer;
    for (const Region& region : regions) {
        EXPECT_EQ(static_cast<const uint8_t*>(region.start), expected) << region.name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(region.start) % 16, 0u) << region.name;
        // Continues from the region's actual start instead of the expected one, so a single
        // misplaced region does not make all later ones fail too. For example, seven floats take
        // 28 bytes and are rounded up to 32.
        expected = static_cast<const uint8_t*>(region.start) + align(region.bytes);
    }
    // Catches space reserved at the end that no region accounts for, as well as a buffer that is
    // too small.
    EXPECT_EQ(expected, scene.buffer + scene.buffer_size);
}

// Negative zero passes, since it compares equal to zero; NaN does not.
bool all_zero(const float* values, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (values[i] != 0.f) return false;
    }
    return true;
}

bool matrix_zero(const Matrix3x3f& m) {
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            if (m(i, j) != 0.f) return false;
    return true;
}

// One of every shape kind and every paint kind, a thick and a thin path, a group
// without paints and a shape listed twice.
SceneBuilder mixed_input() {
    // Returned by value, which works because moving a deque keeps its elements in place, so
    // pointers inside shapes and groups stay valid. Copying the builder would leave them aimed at
    // the source object.
    SceneBuilder in;
    in.add_circle(2.f, Vector2f(10.f, 10.f), 0.5f);
    in.add_ellipse(Vector2f(3.f, 1.f), Vector2f(30.f, 20.f), 1.f);
    in.add_rect(Vector2f(40.f, 40.f), Vector2f(50.f, 45.f));
    in.add_path(PathDesc{{0, 0, 0}, {0.f, 0.f, 4.f, 0.f, 4.f, 3.f}, {1.f, 3.f, 2.f}, true, false}, 0.25f);
    // An open path with a quadratic and a cubic: 1 + 2 + 3 = 6 points, the third one shared by
    // both segments.
    in.add_path(PathDesc{{1, 2}, {0.f, 0.f, 1.f, 1.f, 2.f, 0.f, 3.f, 1.f, 4.f, 0.f, 5.f, 5.f}, {}, false, false}, 1.f);
    in.add_group({0, 3}, in.constant(Vector4f(1.f, 0.f, 0.f, 1.f)),
                 in.linear(Vector2f(0.f, 0.f), Vector2f(1.f, 1.f), {0.f, 0.5f, 1.f},
                           {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}));
    // A gradient with a single stop, the smallest one used here. The stroke is left at its
    // default, which has no record.
    in.add_group({1, 2, 4}, in.radial(Vector2f(5.f, 5.f), Vector2f(2.f, 3.f), {0.25f}, {0.2f, 0.4f, 0.6f, 0.8f}));
    in.add_group({4}, {}, in.radial(Vector2f(1.f, 1.f), Vector2f(1.f, 1.f), {0.f, 1.f}, {1, 1, 1, 1, 0, 0, 0, 0}),
                 false, Matrix3x3f(2.f, 0.f, 1.f, 0.f, 2.f, 1.f, 0.f, 0.f, 1.f));
    in.add_group({0}, {}, {});
    return in;
}

TEST(SceneLayout, RegionsTileTheBufferInOrder) {
    {
        SceneBuilder in;
        // The smallest non-empty scene: one shape in one group, so each tree is a single node.
        in.add_circle(1.f, Vector2f(5.f, 5.f));
        in.add_filled_group({0});
        // The temporary Scene lives until the end of the full expression, so its buffer stays
        // valid throughout the call.
        expect_exact_layout(*in.build(), in);
    }
    SceneBuilder in = mixed_input();
    expect_exact_layout(*in.build(), in);
}

TEST(SceneLayout, CopiesCallerDataAndZeroesEveryDerivative) {
    SceneBuilder in = mixed_input();
    auto scene = in.build();
    // Later changes to the caller's arrays do not reach the scene.
    for (auto& a : in.float_arrays) std::fill(a.begin(), a.end(), -7.f);
    // This also overwrites the group id lists and segment kinds, so a scene that kept the caller's
    // pointers would now read -7.
    for (auto& a : in.int_arrays) std::fill(a.begin(), a.end(), -7);
    // The records are separate from the arrays, so one is overwritten as well.
    in.circles[0].radius = -7.f;

    const Scene& s = *scene;
    // ASSERT stops the test here, because the code below indexes shapes and groups by these
    // counts.
    ASSERT_EQ(s.num_shapes, 5);
    ASSERT_EQ(s.num_shape_groups, 4);
    // Group sizes 2 + 3 + 1 + 1. Shapes 0 and 4 are each listed twice, which is why this exceeds
    // the five shapes.
    EXPECT_EQ(s.num_total_shapes, 7);

    const Circle c = s.shapes[0].as_circle();
    EXPECT_EQ(c.radius, 2.f);
    EXPECT_EQ(c.center.x, 10.f);
    EXPECT_EQ(s.shapes[0].stroke_width, 0.5f);
    const Path thick = s.shapes[3].as_path();
    EXPECT_EQ(thick.num_points, 3);
    EXPECT_EQ(thick.num_base_points, 3);
    EXPECT_TRUE(thick.is_closed);
    EXPECT_EQ(thick.thickness[1], 3.f);
    // Index 5 is the y of the third point, 2 * 2 + 1.
    EXPECT_EQ(thick.points[5], 3.f);
    const Path thin = s.shapes[4].as_path();
    EXPECT_EQ(thin.num_control_points[1], 2);
    EXPECT_FALSE(thin.is_closed);
    EXPECT_FALSE(thin.has_thickness());

    // Derivative records: same types and counts, every number zero.
    for (int i = 0; i < s.num_shapes; i++) {
        // Type and counts are kept so that a derivative can be read through the same accessors as
        // its primal.
        const Shape d = s.get_d_shape(i);
        EXPECT_EQ(d.type, s.shapes[i].type);
        // A shared record would let gradient writes change the scene itself.
        EXPECT_NE(d.ptr, s.shapes[i].ptr);
        EXPECT_EQ(d.stroke_width, 0.f);
    }
    const Circle dc = s.get_d_shape(0).as_circle();
    EXPECT_EQ(dc.radius, 0.f);
    EXPECT_EQ(dc.center.x, 0.f);
    EXPECT_EQ(dc.center.y, 0.f);
    const Ellipse de = s.get_d_shape(1).as_ellipse();
    EXPECT_TRUE(de.radius.x == 0.f && de.radius.y == 0.f && de.center.x == 0.f && de.center.y == 0.f);
    const Rect dr = s.get_d_shape(2).as_rect();
    EXPECT_TRUE(dr.p_min.x == 0.f && dr.p_min.y == 0.f && dr.p_max.x == 0.f && dr.p_max.y == 0.f);
    const Path dthick = s.get_d_shape(3).as_path();
    EXPECT_EQ(dthick.num_points, 3);
    EXPECT_EQ(dthick.num_base_points, 3);
    // Three points give six coordinates.
    EXPECT_TRUE(all_zero(dthick.points, 6));
    EXPECT_TRUE(all_zero(dthick.thickness, 3));
    // copy_to reads derivatives out; without thickness it leaves the destination alone.
    std::vector<float> points_out(12, 9.f), thickness_out(6, 9.f);
    // The vectors start out as 9, so a value that was written can be told from one that was not.
    // Shape 4 is the path without thickness.
    s.get_d_shape(4).as_path().copy_to(ptr<float>(points_out.data()), ptr<float>(thickness_out.data()));
    EXPECT_TRUE(all_zero(points_out.data(), 12));
    EXPECT_EQ(thickness_out, std::vector<float>(6, 9.f));

    const ShapeGroup g0 = s.shape_groups[0];
    EXPECT_EQ(g0.shape_ids[1], 3);
    EXPECT_EQ(g0.fill_color_as_constant().color.x, 1.f);
    const LinearGradient stroke = g0.stroke_color_as_linear_gradient();
    EXPECT_EQ(stroke.num_stops, 3);
    EXPECT_EQ(stroke.stop_offsets[1], 0.5f);
    // Color index 9 is stop 2, component 1 (2 * 4 + 1), the green of the last stop; index 11 is
    // its alpha.
    EXPECT_EQ(stroke.stop_colors[9], 0.f);
    EXPECT_EQ(stroke.stop_colors[11], 1.f);
    const ShapeGroup g2 = s.shape_groups[2];
    EXPECT_FALSE(g2.has_fill_color());
    EXPECT_EQ(g2.shape_to_canvas(0, 0), 2.f);
    // The inverse of x' = 2x + 1 is x = 0.5x' - 0.5, which gives both the 0.5 here and the -0.5 in
    // the translation column.
    EXPECT_EQ(g2.canvas_to_shape(0, 0), 0.5f);
    EXPECT_EQ(g2.canvas_to_shape(0, 2), -0.5f);

    for (int g = 0; g < s.num_shape_groups; g++) {
        const ShapeGroup d = s.get_d_shape_group(g);
        EXPECT_EQ(d.num_shapes, s.shape_groups[g].num_shapes);
        EXPECT_EQ(d.fill_color_type, s.shape_groups[g].fill_color_type);
        // Whether a paint is present must match the primal group, so code that tests the primal
        // for a paint can go on to use its derivative.
        EXPECT_EQ(d.has_fill_color(), s.shape_groups[g].has_fill_color());
        EXPECT_EQ(d.has_stroke_color(), s.shape_groups[g].has_stroke_color());
        // Both matrices of a derivative group are zero, not the identity, so contributions can be
        // summed into them from nothing.
        EXPECT_TRUE(matrix_zero(d.shape_to_canvas));
        EXPECT_TRUE(matrix_zero(d.canvas_to_shape));
        // Filled with ones so that a copy_to that wrote nothing would fail the check.
        std::vector<float> m(9, 1.f);
        d.copy_to(ptr<float>(m.data()));
        EXPECT_TRUE(all_zero(m.data(), 9));
    }
    const Constant dfill = s.get_d_shape_group(0).fill_color_as_constant();
    EXPECT_TRUE(dfill.color.x == 0.f && dfill.color.y == 0.f && dfill.color.z == 0.f && dfill.color.w == 0.f);
    const LinearGradient dlin = s.get_d_shape_group(0).stroke_color_as_linear_gradient();
    EXPECT_EQ(dlin.num_stops, 3);
    EXPECT_TRUE(dlin.begin.x == 0.f && dlin.begin.y == 0.f && dlin.end.x == 0.f && dlin.end.y == 0.f);
    std::vector<float> offsets_out(3, 1.f), colors_out(12, 1.f);
    dlin.copy_to(ptr<float>(offsets_out.data()), ptr<float>(colors_out.data()));
    EXPECT_TRUE(all_zero(offsets_out.data(), 3));
    EXPECT_TRUE(all_zero(colors_out.data(), 12));
    const RadialGradient drad = s.get_d_shape_group(1).fill_color_as_radial_gradient();
    EXPECT_EQ(drad.num_stops, 1);
    EXPECT_TRUE(drad.center.x == 0.f && drad.radius.y == 0.f && drad.stop_offsets[0] == 0.f);
    EXPECT_TRUE(all_zero(drad.stop_colors, 4));
    // A stroke record and its derivative are distinct records with their own stops.
    const RadialGradient stroke2 = s.shape_groups[2].stroke_color_as_radial_gradient();
    const RadialGradient dstroke2 = s.get_d_shape_group(2).stroke_color_as_radial_gradient();
    // Comparing the stop arrays matters because two distinct records could still share one array.
    EXPECT_NE(stroke2.stop_offsets, dstroke2.stop_offsets);
    EXPECT_EQ(stroke2.stop_colors[0], 1.f);

    EXPECT_EQ(s.filter->type, FilterType::Box);
    EXPECT_EQ(s.filter->radius, 0.5f);
    EXPECT_EQ(s.get_d_filter_radius(), 0.f);

    const SceneData data = get_scene_data(s);
    // The SceneData view carries the scene's own pointers rather than copies, so it is usable only
    // while the Scene exists.
    EXPECT_EQ(data.shapes, s.shapes);
    EXPECT_EQ(data.bvh_nodes, s.bvh_nodes);
    EXPECT_EQ(data.num_total_shapes, 7);
    EXPECT_EQ(data.path_point_id_map, s.path_point_id_map);
    EXPECT_EQ(data.canvas_height, 100);
}

TEST(SceneLayout, EmptySceneOwnsNothingEvenWhenAskedForTheGpu) {
    // With no shapes there is nothing to place on a GPU, so the request must not throw here,
    // unlike in the non-empty case below.
    for (bool use_gpu : {false, true}) {
        Scene scene(64, 32, {}, {}, Filter{FilterType::Hann, 1.f}, use_gpu, 3);
        EXPECT_EQ(scene.buffer, nullptr);
        EXPECT_EQ(scene.shapes, nullptr);
        EXPECT_EQ(scene.bvh_nodes, nullptr);
        EXPECT_EQ(scene.sample_shapes_cdf, nullptr);
        // Even the filter is null in an empty scene, so it must not be read before checking for
        // emptiness.
        EXPECT_EQ(scene.filter, nullptr);
        EXPECT_EQ(scene.num_shapes, 0);
        EXPECT_EQ(scene.num_shape_groups, 0);
        EXPECT_EQ(scene.num_total_shapes, 0);
        EXPECT_EQ(scene.canvas_width, 64);
        // The settings are still recorded as passed, including a GPU flag that has no effect on
        // storage here.
        EXPECT_EQ(scene.use_gpu, use_gpu);
        EXPECT_EQ(scene.gpu_index, 3);
    }
}

TEST(SceneLayout, GpuRequestIsRefusedForNonEmptyScenes) {
    SceneBuilder in(100, 100);
    // Set before build, which reads the flag when it constructs the Scene.
    in.use_gpu = true;
    in.add_circle(1.f, Vector2f(5.f, 5.f));
    in.add_filled_group({0});
    try {
        in.build();
        // Reached only if build returns normally; a different exception type would bypass the
        // handler and fail the test as well.
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        // The text is compared exactly, so rewording the message in the library means updating
        // this line.
        EXPECT_STREQ(e.what(), "pelmora not compiled with GPU");
    }
}

}  // namespace
