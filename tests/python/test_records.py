"""Record classes of the pelmora module: handles, vectors, enumerations, shapes,
paints, groups and filters, and the rules every binding follows (positional
arguments only, read-only record fields, fields returned by reference)."""
import gc
import weakref

import numpy as np
import pytest

import pelmora as pm
from conftest import fptr, iptr


def v2(x, y):
    return pm.Vector2f(x, y)


def identity():
    return np.eye(3, dtype=np.float32)


def test_module_defines_exactly_these_names_in_this_order():
    names = [name for name in vars(pm) if not name.startswith("__")]
    assert names == ["void_ptr", "float_ptr", "int_ptr", "Vector2f", "Vector3f", "Vector4f", "ShapeType",
                     "Circle", "Ellipse", "Path", "Rect", "ColorType", "Constant", "SpreadMethod",
                     "LinearGradient", "RadialGradient", "Shape", "StrokeCap", "StrokeJoin", "ShapeGroup",
                     "FilterType", "Filter", "OpacityLayer", "Scene", "Coverage", "render"]


@pytest.mark.parametrize("enum, members", [
    (pm.ShapeType, {"circle": 0, "ellipse": 1, "path": 2, "rect": 3}),
    (pm.ColorType, {"constant": 0, "linear_gradient": 1, "radial_gradient": 2}),
    (pm.FilterType, {"box": 0, "tent": 1, "parabolic": 2, "hann": 3}),
    (pm.StrokeCap, {"butt": 0, "round": 1, "square": 2}),
    (pm.StrokeJoin, {"miter": 0, "round": 1, "bevel": 2}),
    (pm.Coverage, {"sampled": 0, "exact": 1}),
], ids=["ShapeType", "ColorType", "FilterType", "StrokeCap", "StrokeJoin", "Coverage"])
def test_enumerations(enum, members):
    assert {name: int(value) for name, value in enum.__members__.items()} == members
    for name in members:
        assert not hasattr(pm, name), "enumeration members must stay inside their enumeration"


@pytest.mark.parametrize("address", [0, 1, 12345, 2**63, 2**64 - 1])
def test_void_ptr_round_trips_unsigned_64_bit_addresses(address):
    assert pm.void_ptr(address).as_size_t() == address


@pytest.mark.parametrize("make", [
    lambda: pm.void_ptr(-1),
    lambda: pm.void_ptr(2**64),
    lambda: pm.float_ptr(1.5),
    lambda: pm.int_ptr("12"),
    lambda: pm.Vector2f(1.0),
    lambda: pm.Circle(1.0, (0.0, 0.0)),
    lambda: pm.Shape(0, pm.void_ptr(0), 1.0),
    lambda: pm.Filter(pm.FilterType.box, 1.0, 2.0),
], ids=["negative", "too-large", "float-address", "str-address", "too-few", "tuple-for-vector",
        "int-for-enum", "too-many"])
def test_unconvertible_arguments_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("call", [
    lambda: pm.void_ptr(address=1),
    lambda: pm.Vector2f(x=1.0, y=2.0),
    lambda: pm.Circle(radius=1.0, center=v2(0, 0)),
    lambda: pm.Circle(1.0, center=v2(0, 0)),
    lambda: pm.Filter(type=pm.FilterType.box, radius=0.5),
    lambda: pm.Shape(pm.ShapeType.circle, pm.void_ptr(0), stroke_width=1.0),
    lambda: pm.Rect(v2(0, 0), v2(1, 1)).get_ptr(self=None),
], ids=["void_ptr", "Vector2f", "Circle", "Circle-mixed", "Filter", "Shape", "method"])
def test_keyword_arguments_are_rejected(call):
    with pytest.raises(TypeError):
        call()


def test_vectors_are_read_write():
    for cls, names in [(pm.Vector2f, "xy"), (pm.Vector3f, "xyz"), (pm.Vector4f, "xyzw")]:
        vector = cls(*[float(i + 1) for i in range(len(names))])
        assert [getattr(vector, n) for n in names] == [float(i + 1) for i in range(len(names))]
        for n in names:
            setattr(vector, n, -0.25)
        assert [getattr(vector, n) for n in names] == [-0.25] * len(names)


def test_vector_components_are_single_precision():
    assert pm.Vector2f(0.1, 0.0).x == float(np.float32(0.1))


# Records with their read-only properties and the values they were built with.
def record_table():
    stops = np.zeros(2, np.float32)
    colors = np.zeros(8, np.float32)
    group_shape_ids = np.zeros(1, np.int32)
    return [
        (pm.Circle(2.5, v2(1, -2)), {"radius": 2.5, "center": (1, -2)}),
        (pm.Ellipse(v2(3, 4), v2(5, 6)), {"radius": (3, 4), "center": (5, 6)}),
        (pm.Rect(v2(-1, -2), v2(3, 4)), {"p_min": (-1, -2), "p_max": (3, 4)}),
        (pm.Constant(pm.Vector4f(0.1, 0.2, 0.3, 0.4)), {"color": (0.1, 0.2, 0.3, 0.4)}),
        (pm.LinearGradient(v2(0, 1), v2(2, 3), 2, fptr(stops), fptr(colors)),
         {"begin": (0, 1), "end": (2, 3), "num_stops": 2}),
        (pm.RadialGradient(v2(7, 8), v2(9, 10), 2, fptr(stops), fptr(colors)),
         {"center": (7, 8), "radius": (9, 10), "num_stops": 2}),
        (pm.Path(pm.int_ptr(0), pm.float_ptr(0), pm.float_ptr(0), 0, 5, True, False), {"num_points": 5}),
        (pm.Shape(pm.ShapeType.rect, pm.void_ptr(0), 0.75), {"type": pm.ShapeType.rect, "stroke_width": 0.75}),
        (pm.ShapeGroup(iptr(group_shape_ids), 1, pm.ColorType.radial_gradient, pm.void_ptr(0),
                       pm.ColorType.linear_gradient, pm.void_ptr(0), False, fptr(identity())),
         {"fill_color_type": pm.ColorType.radial_gradient, "stroke_color_type": pm.ColorType.linear_gradient}),
    ]


def as_plain(value):
    for names in ("xyzw", "xyz", "xy"):
        if all(hasattr(value, n) for n in names):
            return tuple(getattr(value, n) for n in names)
    return value


@pytest.mark.parametrize("index", range(len(record_table())))
def test_record_properties_round_trip_and_refuse_assignment(index):
    record, expected = record_table()[index]
    for name, value in expected.items():
        got = as_plain(getattr(record, name))
        assert got == pytest.approx(value) if isinstance(value, tuple) else got == value, name
        with pytest.raises(AttributeError):
            setattr(record, name, getattr(record, name))


@pytest.mark.parametrize("make, field, accessor", [
    (lambda: pm.Circle(1.0, v2(1, 2)), "center", "as_circle"),
    (lambda: pm.Ellipse(v2(1, 2), v2(3, 4)), "center", "as_ellipse"),
    (lambda: pm.Rect(v2(0, 0), v2(5, 5)), "p_max", "as_rect"),
])
def test_vector_field_is_returned_by_reference(make, field, accessor):
    record = make()
    getattr(record, field).x = 3.0
    assert getattr(record, field).x == 3.0
    kind = {"as_circle": pm.ShapeType.circle, "as_ellipse": pm.ShapeType.ellipse, "as_rect": pm.ShapeType.rect}
    shape = pm.Shape(kind[accessor], record.get_ptr(), 0.0)
    assert getattr(getattr(shape, accessor)(), field).x == 3.0


def test_returned_field_keeps_its_record_alive():
    circle = pm.Circle(1.0, v2(4, 5))
    alive = weakref.ref(circle)
    center = circle.center
    del circle
    gc.collect()
    assert alive() is not None and center.y == 5.0
    del center
    gc.collect()
    assert alive() is None


def test_get_ptr_is_the_record_address_and_accessors_return_copies():
    circle = pm.Circle(1.0, v2(0, 0))
    assert circle.get_ptr().as_size_t() == circle.get_ptr().as_size_t() != 0
    shape = pm.Shape(pm.ShapeType.circle, circle.get_ptr(), 0.0)
    copy = shape.as_circle()
    copy.center.x = 9.0
    assert circle.center.x == 0.0


@pytest.mark.parametrize("kind, accessor", [
    (pm.ShapeType.circle, "as_path"),
    (pm.ShapeType.path, "as_circle"),
    (pm.ShapeType.rect, "as_ellipse"),
])
def test_shape_accessor_refuses_other_kind(kind, accessor):
    circle = pm.Circle(1.0, v2(0, 0))
    with pytest.raises(RuntimeError, match="type is"):
        getattr(pm.Shape(kind, circle.get_ptr(), 0.0), accessor)()


def test_shape_accessor_refuses_null_record():
    with pytest.raises(RuntimeError, match="null"):
        pm.Shape(pm.ShapeType.circle, pm.void_ptr(0), 0.0).as_circle()


class PathArrays:
    """A mixed quadratic + cubic open path (6 points) with per-point thickness."""

    def __init__(self, with_thickness=True):
        self.kinds = np.array([1, 2], np.int32)
        self.points = np.arange(12, dtype=np.float32) * 0.5
        self.thickness = np.linspace(1, 2, 6).astype(np.float32) if with_thickness else None
        self.path = pm.Path(iptr(self.kinds), fptr(self.points),
                            fptr(self.thickness) if with_thickness else pm.float_ptr(0), 2, 6, False, True)


@pytest.mark.parametrize("with_thickness", [True, False])
def test_path_copy_to(with_thickness):
    arrays = PathArrays(with_thickness)
    path = pm.Shape(pm.ShapeType.path, arrays.path.get_ptr(), 1.0).as_path()
    assert path.num_points == 6 and path.has_thickness() == with_thickness
    points_out = np.full(12, -7, np.float32)
    thickness_out = np.full(6, -7, np.float32)
    path.copy_to(fptr(points_out), fptr(thickness_out))
    np.testing.assert_array_equal(points_out, arrays.points)
    np.testing.assert_array_equal(thickness_out, arrays.thickness if with_thickness else np.full(6, -7))


def test_path_copy_to_refuses_null_destinations():
    arrays = PathArrays(with_thickness=True)
    with pytest.raises(RuntimeError, match="points destination"):
        arrays.path.copy_to(pm.float_ptr(0), pm.float_ptr(0))
    with pytest.raises(RuntimeError, match="thickness destination"):
        arrays.path.copy_to(fptr(np.zeros(12, np.float32)), pm.float_ptr(0))


@pytest.mark.parametrize("cls", [pm.LinearGradient, pm.RadialGradient])
def test_gradient_copy_to(cls):
    offsets = np.array([0.0, 0.25, 1.0], np.float32)
    colors = np.arange(12, dtype=np.float32) / 12
    gradient = cls(v2(0, 0), v2(1, 1), 3, fptr(offsets), fptr(colors))
    offsets_out, colors_out = np.zeros(3, np.float32), np.zeros(12, np.float32)
    gradient.copy_to(fptr(offsets_out), fptr(colors_out))
    np.testing.assert_array_equal(offsets_out, offsets)
    np.testing.assert_array_equal(colors_out, colors)
    with pytest.raises(RuntimeError, match="null"):
        gradient.copy_to(pm.float_ptr(0), fptr(colors_out))


class GroupFixture:
    """A group with a constant fill and a radial-gradient stroke, scaled by 2."""

    def __init__(self):
        self.shape_ids = np.array([0], np.int32)
        self.offsets = np.array([0.0, 1.0], np.float32)
        self.colors = np.array([1, 0, 0, 1, 0, 0, 1, 1], np.float32)
        self.fill = pm.Constant(pm.Vector4f(0.2, 0.4, 0.6, 0.8))
        self.stroke = pm.RadialGradient(v2(3, 4), v2(5, 6), 2, fptr(self.offsets), fptr(self.colors))
        self.transform = np.diag([2, 2, 1]).astype(np.float32)
        self.transform[0, 2] = 7.0
        self.group = pm.ShapeGroup(iptr(self.shape_ids), 1, pm.ColorType.constant, self.fill.get_ptr(),
                                   pm.ColorType.radial_gradient, self.stroke.get_ptr(), True,
                                   fptr(self.transform))


def test_group_paint_accessors_read_the_right_paint():
    f = GroupFixture()
    assert f.group.has_fill_color() and f.group.has_stroke_color()
    assert as_plain(f.group.fill_color_as_constant().color) == pytest.approx((0.2, 0.4, 0.6, 0.8))
    stroke = f.group.stroke_color_as_radial_gradient()
    assert as_plain(stroke.center) == (3, 4) and as_plain(stroke.radius) == (5, 6) and stroke.num_stops == 2
    colors_out = np.zeros(8, np.float32)
    stroke.copy_to(fptr(np.zeros(2, np.float32)), fptr(colors_out))
    np.testing.assert_array_equal(colors_out, f.colors)


@pytest.mark.parametrize("accessor, message", [
    ("fill_color_as_radial_gradient", "type is constant"),
    ("fill_color_as_linear_gradient", "type is constant"),
    ("stroke_color_as_constant", "type is radial_gradient"),
    ("stroke_color_as_linear_gradient", "type is radial_gradient"),
])
def test_group_paint_accessor_refuses_other_kind(accessor, message):
    with pytest.raises(RuntimeError, match=message):
        getattr(GroupFixture().group, accessor)()


def test_group_without_paints():
    group = pm.ShapeGroup(pm.int_ptr(0), 0, pm.ColorType.constant, pm.void_ptr(0), pm.ColorType.constant,
                          pm.void_ptr(0), False, fptr(identity()))
    assert not group.has_fill_color() and not group.has_stroke_color()
    for accessor in ("fill_color_as_constant", "stroke_color_as_constant"):
        with pytest.raises(RuntimeError, match="no such paint"):
            getattr(group, accessor)()


def test_group_copy_to_returns_shape_to_canvas_row_major():
    f = GroupFixture()
    out = np.zeros(9, np.float32)
    f.group.copy_to(fptr(out))
    np.testing.assert_array_equal(out.reshape(3, 3), f.transform)
    with pytest.raises(RuntimeError, match="null"):
        f.group.copy_to(pm.float_ptr(0))


def test_group_refuses_null_transform():
    with pytest.raises(RuntimeError, match="shape_to_canvas"):
        pm.ShapeGroup(pm.int_ptr(0), 0, pm.ColorType.constant, pm.void_ptr(0), pm.ColorType.constant,
                      pm.void_ptr(0), False, pm.float_ptr(0))


def test_filter_constructs_from_type_and_radius():
    for filter_type in pm.FilterType.__members__.values():
        pm.Filter(filter_type, 0.5)


# ---- Lifetimes: an address handed over keeps its memory alive --------------------------
# Natural Python drops temporaries at once: `Shape(t, Circle(...).get_ptr(), w)` frees the
# circle unless the handle keeps it, and a record read out of a Scene points into the
# scene's buffer. Each case returns (holder, weak references to what must stay alive,
# check that reads through the holder); after dropping every other reference, collecting
# and reusing the memory, the check must still read the right values, and dropping the
# holder must free the rest (no leak).

def churn():
    """Allocates records and arrays of the sizes just freed, so a dangling address reads garbage."""
    return ([pm.Circle(-9.0, v2(-9, -9)) for _ in range(500)] + [pm.Constant(pm.Vector4f(-9, -9, -9, -9))] * 10 +
            [np.full(64, -9.0, np.float32) for _ in range(200)])


def shape_of_temporary(kind, record, read):
    shape = pm.Shape(kind, record.get_ptr(), 0.5)
    return shape, [weakref.ref(record)], lambda: read(shape)


def group_of_temporaries():
    offsets, colors = np.array([0.0, 1.0], np.float32), np.array([1, 0, 0, 1, 0, 0, 1, 1], np.float32)
    fill = pm.Constant(pm.Vector4f(0.25, 0.5, 0.75, 1.0))
    stroke = pm.LinearGradient(v2(1, 2), v2(3, 4), 2, fptr(offsets), fptr(colors))
    ids, m = np.array([0], np.int32), identity()
    group = pm.ShapeGroup(iptr(ids), 1, pm.ColorType.constant, fill.get_ptr(), pm.ColorType.linear_gradient,
                          stroke.get_ptr(), False, fptr(m))
    return group, [weakref.ref(fill), weakref.ref(stroke)], lambda: (
        group.fill_color_as_constant().color.z == 0.75 and group.stroke_color_as_linear_gradient().end.y == 4.0)


def scene_with_derivatives():
    """A scene with a path and a linear-gradient fill after a backward pass, and its derivatives."""
    from conftest import SceneBuilder, render

    b = SceneBuilder(16, 16)
    b.group([b.path([(2, 2), (13, 3), (8, 13)], [0, 0, 0])],
            fill=b.linear((0, 0), (16, 0), [0.0, 1.0], [[1, 0, 0, 1], [0, 0, 1, 1]]))
    scene = b.build()
    render(scene, 16, 16, nx=2, ny=2, d_image=1.0, image=False)
    return scene


def read_path(path):
    points = np.zeros(2 * path.num_points, np.float32)
    path.copy_to(fptr(points), fptr(None))
    return points


def read_stops(gradient):
    o, c = np.zeros(gradient.num_stops, np.float32), np.zeros(4 * gradient.num_stops, np.float32)
    gradient.copy_to(fptr(o), fptr(c))
    return np.concatenate([o, c])


def scene_record(read_record):
    scene = scene_with_derivatives()
    record = read_record(scene)
    expected = read_path(record) if isinstance(record, pm.Path) else read_stops(record)
    assert np.abs(expected).sum() > 0
    read = read_path if isinstance(record, pm.Path) else read_stops
    return record, [weakref.ref(scene)], lambda: np.array_equal(read(record), expected)


LIFETIMES = {
    "shape-of-temporary-circle": lambda: shape_of_temporary(
        pm.ShapeType.circle, pm.Circle(2.0, v2(3, 4)), lambda s: s.as_circle().center.y == 4.0),
    "shape-of-temporary-ellipse": lambda: shape_of_temporary(
        pm.ShapeType.ellipse, pm.Ellipse(v2(2, 3), v2(4, 5)), lambda s: s.as_ellipse().radius.y == 3.0),
    "shape-of-temporary-rect": lambda: shape_of_temporary(
        pm.ShapeType.rect, pm.Rect(v2(1, 2), v2(3, 4)), lambda s: s.as_rect().p_max.x == 3.0),
    "shape-of-temporary-path": lambda: shape_of_temporary(
        pm.ShapeType.path, pm.Path(pm.int_ptr(0), pm.float_ptr(0), pm.float_ptr(0), 7, 11, True, False),
        lambda s: s.as_path().num_points == 11),
    "group-of-temporary-paints": group_of_temporaries,
    "scene-path-derivative": lambda: scene_record(lambda s: s.get_d_shape(0).as_path()),
    "scene-gradient-derivative": lambda: scene_record(
        lambda s: s.get_d_shape_group(0).fill_color_as_linear_gradient()),
}


@pytest.mark.parametrize("make", LIFETIMES.values(), ids=LIFETIMES.keys())
def test_records_keep_alive_what_their_addresses_point_into(make):
    holder, alive, reads_right = make()
    gc.collect()
    garbage = churn()
    assert all(a() is not None for a in alive)
    assert reads_right()
    del holder, reads_right, garbage
    gc.collect()
    assert all(a() is None for a in alive)
