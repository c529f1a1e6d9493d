// Caller data that Scene construction refuses with a runtime error naming the
// offending shape or group, and data it must keep accepting.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene.h"
#include "scene_builder.h"

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// A valid scene whose second shape and second group are the ones the cases break,
// so that a message naming index 0 would not pass.
struct Base {
    SceneBuilder in;
    Base() {
        in.add_circle(1.f, Vector2f(10.f, 10.f));
        // Shape 1 is the path most cases break. It is closed with kinds 0, 1 and 2, so it needs 3
        // + 3 = 6 points and as many thickness values.
        in.add_path(PathDesc{{0, 1, 2},
                             {0.f, 0.f, 4.f, 0.f, 5.f, 1.f, 4.f, 3.f, 2.f, 4.f, 1.f, 3.f},
                             {1.f, 1.f, 1.f, 1.f, 1.f, 1.f},
                             true,
                             false});
        // The rect becomes shape 2 and the ellipse shape 3. Cases copy these entries into slot 1
        // to test those kinds under the index the messages must name, so the order of the add
        // calls matters.
        in.add_rect(Vector2f(1.f, 1.f), Vector2f(2.f, 3.f));
        in.add_ellipse(Vector2f(2.f, 1.f), Vector2f(20.f, 20.f));
        in.add_filled_group({0});
        in.add_group({1, 2, 3},
                     in.linear(Vector2f(0.f, 0.f), Vector2f(1.f, 0.f), {0.f, 0.5f, 1.f},
                               {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1}),
                     in.radial(Vector2f(0.f, 0.f), Vector2f(2.f, 2.f), {0.f, 1.f}, {1, 1, 1, 1, 0, 0, 0, 1}));
    }
    Path& path() { return in.paths[0]; }
    // Replaces shape 1 by a circle of its own and returns that circle.
    Circle& circle_as_shape1() {
        // The shape points at the record stored in the builder, so a change through the returned
        // reference reaches the next build.
        in.circles.push_back(Circle{1.f, Vector2f(5.f, 5.f)});
        in.shapes[1] = Shape(ShapeType::Circle, ptr<void>(&in.circles.back()), 0.f);
        return in.circles.back();
    }
    ShapeGroup& group() { return in.groups[1]; }
    // This cast and the one in stroke() hold only while group 1 keeps the paints given in the
    // constructor: a linear fill and a radial stroke.
    LinearGradient& fill() { return *static_cast<LinearGradient*>(group().fill_color); }
    RadialGradient& stroke() { return *static_cast<RadialGradient*>(group().stroke_color); }
    // Changes the segments but leaves the six points as they are, which is how cases produce
    // segments that run past the points. The count must be read before kinds is moved from.
    void set_path_kinds(std::vector<int> kinds) {
        path().num_base_points = static_cast<int>(kinds.size());
        path().num_control_points = in.ints(std::move(kinds));
    }
};

// Each entry changes one valid Base through breaks and lists the texts that must all appear in the
// resulting message.
struct InvalidCase {
    const char* name;
    std::function<void(Base&)> breaks;
    std::vector<std::string> message_parts;
};

std::vector<InvalidCase> invalid_cases() {
    // The colon is part of the expected prefix, so a message about shape 10 would not match shape
    // 1.
    const std::string shape1 = "shape 1:";
    const std::string group1 = "shape group 1:";
    // Segment cases count against 6 points. Kinds {1, 1, 2} start segment 2 at point 4, so its
    // second control point would be 6, one past the end. Kinds {2, 2, 1} start segment 2 at point
    // 6 already. Flat indices map to the named element: points[7] is the y of point 3, and
    // stop_colors[6] belongs to stop 1, as 6 / 4 = 1.
    return {
        {"path without segments", [](Base& b) { b.path().num_base_points = 0; }, {shape1, "no segments"}},
        {"path without points", [](Base& b) { b.path().num_points = 0; }, {shape1, "no points"}},
        {"null points", [](Base& b) { b.path().points = nullptr; }, {shape1, "points"}},
        {"segment kind 3", [](Base& b) { b.set_path_kinds({0, 3, 0}); }, {shape1, "segment 1", "0, 1 or 2"}},
        {"segment kind -1", [](Base& b) { b.set_path_kinds({-1}); }, {shape1, "segment 0"}},
        {"line past the points", [](Base& b) { b.set_path_kinds({0, 0, 0, 0, 0, 0, 0}); },
         {shape1, "segment 6"}},
        {"quadratic control point past the points", [](Base& b) { b.set_path_kinds({2, 2, 1}); },
         {shape1, "segment 2", "num_points = 6"}},
        {"cubic control points past the points", [](Base& b) { b.set_path_kinds({1, 1, 2}); },
         {shape1, "segment 2"}},
        {"nan path point", [](Base& b) { b.path().points[7] = nan_f; }, {shape1, "point 3"}},
        {"infinite thickness", [](Base& b) { b.path().thickness[4] = inf_f; }, {shape1, "thickness", "point 4"}},
        {"nan stroke width", [](Base& b) { b.in.shapes[1].stroke_width = nan_f; }, {shape1, "stroke_width"}},
        {"nan circle radius", [](Base& b) { b.circle_as_shape1().radius = nan_f; }, {shape1, "circle"}},
        {"infinite circle center", [](Base& b) { b.circle_as_shape1().center.y = -inf_f; }, {shape1, "circle"}},
        {"nan ellipse radius",
         [](Base& b) { b.in.shapes[1] = b.in.shapes[3]; b.in.ellipses[0].radius.x = nan_f; }, {shape1, "ellipse"}},
        {"nan rect corner", [](Base& b) { b.in.shapes[1] = b.in.shapes[2]; b.in.rects[0].p_max.x = nan_f; },
         {shape1, "rect"}},
        {"rect inverted in x", [](Base& b) { b.in.shapes[1] = b.in.shapes[2]; b.in.rects[0].p_max.x = 0.f; },
         {shape1, "below p_min"}},
        {"rect inverted in y", [](Base& b) { b.in.shapes[1] = b.in.shapes[2]; b.in.rects[0].p_max.y = 0.5f; },
         {shape1, "below p_min"}},
        {"invalid shape type", [](Base& b) { b.in.shapes[1].type = static_cast<ShapeType>(7); },
         {shape1, "shape type 7"}},
        {"null shape record", [](Base& b) { b.in.shapes[1].ptr = nullptr; }, {shape1, "null"}},
        {"group without shapes", [](Base& b) { b.group().num_shapes = 0; }, {group1, "no shapes"}},
        {"shape id past the list", [](Base& b) { b.group().shape_ids[2] = 4; }, {group1, "shape id 4"}},
        {"negative shape id", [](Base& b) { b.group().shape_ids[0] = -1; }, {group1, "shape id -1"}},
        {"singular transform",
         [](Base& b) {
             // The second row is twice the first, so the determinant is 1 * 4 - 2 * 2 = 0 although
             // every entry is finite. This separates the singular check from the finiteness check.
             float m[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
             // The group is rebuilt with its own ids and paints, so the matrix is what makes it
             // invalid.
             b.group() = ShapeGroup(ptr<int>(b.group().shape_ids), 3, b.group().fill_color_type,
                                    ptr<void>(b.group().fill_color), b.group().stroke_color_type,
                                    ptr<void>(b.group().stroke_color), false, ptr<float>(m));
         },
         {group1, "singular"}},
        {"nan transform", [](Base& b) { b.group().shape_to_canvas(1, 2) = nan_f; }, {group1, "shape_to_canvas"}},
        {"nan constant colour",
         [](Base& b) {
             // The type and the record must change together, because the type decides how the
             // record is read.
             b.in.groups[1].fill_color_type = ColorType::Constant;
             b.in.groups[1].fill_color = b.in.constant(Vector4f(0.f, nan_f, 0.f, 1.f)).record;
         },
         {group1, "fill color"}},
        {"patch gradient fill", [](Base& b) { b.group().fill_color_type = ColorType::PatchGradient; },
         {group1, "fill color type 3"}},
        {"invalid stroke type", [](Base& b) { b.group().stroke_color_type = static_cast<ColorType>(9); },
         {group1, "stroke color type 9"}},
        {"nan gradient begin", [](Base& b) { b.fill().begin.x = nan_f; }, {group1, "fill", "begin"}},
        {"infinite radial radius", [](Base& b) { b.stroke().radius.y = inf_f; }, {group1, "stroke", "radius"}},
        {"gradient without stops", [](Base& b) { b.stroke().num_stops = 0; }, {group1, "stroke", "0 stops"}},
        {"nan stop offset", [](Base& b) { b.fill().stop_offsets[1] = nan_f; }, {group1, "stop offset 1"}},
        {"nan stop colour", [](Base& b) { b.stroke().stop_colors[6] = nan_f; }, {group1, "stop color 1"}},
        {"repeated stop offset", [](Base& b) { b.fill().stop_offsets[2] = 0.5f; },
         {group1, "strictly increasing", "stop 2"}},
        {"decreasing stop offsets", [](Base& b) { b.stroke().stop_offsets[1] = -1.f; },
         {group1, "strictly increasing"}},
        {"shapes without groups", [](Base& b) { b.in.groups.clear(); }, {"no shape groups"}},
        {"groups without shapes", [](Base& b) { b.in.shapes.clear(); }, {"no shapes"}},
    };
}

TEST(SceneValidate, RejectsInvalidCallerData) {
    {
        // The untouched scene has to build first; otherwise a case below could be refused for a
        // reason unrelated to its change.
        Base valid;
        EXPECT_NO_THROW(valid.in.build());
    }
    for (const InvalidCase& c : invalid_cases()) {
        SCOPED_TRACE(c.name);
        // A new Base for each case keeps one change from leaking into the next.
        Base b;
        c.breaks(b);
        // The message stays empty if the build is accepted, and the fatal check below then ends
        // the whole test. A missing message part is not fatal, so the remaining parts and cases
        // are still checked.
        std::string message;
        try {
            b.in.build();
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        ASSERT_FALSE(message.empty()) << "no error";
        for (const std::string& part : c.message_parts) {
            EXPECT_NE(message.find(part), std::string::npos) << "message: " << message;
        }
    }
}

TEST(SceneValidate, AcceptsWhatTheModelAllows) {
    // Several unusual but valid inputs go into one scene, so a single successful build covers them
    // all.
    Base b;
    // A paint type is not looked at when the paint is absent.
    b.in.groups[0].stroke_color_type = ColorType::PatchGradient;
    // A shape listed by two groups and twice by one.
    b.in.add_group({0, 1, 0}, {}, {});
    // A negative radius and a zero-length path inside a positive total.
    b.in.add_circle(-0.5f, Vector2f(3.f, 3.f));
    // This path becomes shape 5 and the negative circle above shape 4, the ids used by the group
    // below. Ids follow the order of the add calls, after the four shapes of Base.
    b.in.add_path(PathDesc{{0, 0}, {1.f, 1.f, 1.f, 1.f}, {}, true, false});
    b.in.add_filled_group({4, 5});
    // An open path whose last segment wraps back to point 0 only through its end point.
    b.path().is_closed = false;
    // Three quadratics use points 0 to 2, 2 to 4 and 4 to 6. With six points, index 6 is the end
    // point that wraps to 0, while each control point stays in range.
    b.set_path_kinds({1, 1, 1});
    std::unique_ptr<Scene> scene;
    // A fatal check is needed here because the next line dereferences scene, which stays null if
    // the build throws.
    ASSERT_NO_THROW(scene = b.in.build());
    // The terms are the list lengths of the groups in order. The third group lists shape 0 twice
    // and still counts 3, so repeats are not merged and the total is 9.
    EXPECT_EQ(scene->num_total_shapes, 1 + 3 + 3 + 2);
}

}  // namespace
