"""The Scene class and the render function as Python sees them: construction from
lists of records, derivative records read back through the record accessors, the
errors that construction and render raise, and argument handling."""
import gc
import weakref

import numpy as np
import pytest

import pelmora as pm
from conftest import fptr, iptr


def v2(x, y):
    return pm.Vector2f(x, y)


class SceneInputs:
    """Three shapes in two groups, keeping every record and array alive.

    group 0: a circle and a closed triangle with per-point thickness, constant fill,
             radial-gradient stroke; group 1: a rect with a linear-gradient fill.
    """

    def __init__(self, size=32):
        self.size = size
        self.circle = pm.Circle(6.0, v2(10, 10))
        self.kinds = np.zeros(3, np.int32)
        self.points = np.array([18, 4, 28, 6, 22, 14], np.float32)
        self.thickness = np.array([0.5, 1.0, 1.5], np.float32)
        self.path = pm.Path(iptr(self.kinds), fptr(self.points), fptr(self.thickness), 3, 3, True, False)
        self.rect = pm.Rect(v2(4, 20), v2(28, 30))
        self.shapes = [pm.Shape(pm.ShapeType.circle, self.circle.get_ptr(), 0.5),
                       pm.Shape(pm.ShapeType.path, self.path.get_ptr(), 1.0),
                       pm.Shape(pm.ShapeType.rect, self.rect.get_ptr(), 0.0)]
        self.offsets = np.array([0.0, 1.0], np.float32)
        self.colors = np.array([1, 0, 0, 1, 0, 0, 1, 1], np.float32)
        self.fill0 = pm.Constant(pm.Vector4f(0.3, 0.6, 0.9, 1.0))
        self.stroke0 = pm.RadialGradient(v2(16, 16), v2(8, 8), 2, fptr(self.offsets), fptr(self.colors))
        self.fill1 = pm.LinearGradient(v2(0, 0), v2(32, 0), 2, fptr(self.offsets), fptr(self.colors))
        self.ids0 = np.array([0, 1], np.int32)
        self.ids1 = np.array([2], np.int32)
        self.transform = np.eye(3, dtype=np.float32)
        self.groups = [
            pm.ShapeGroup(iptr(self.ids0), 2, pm.ColorType.constant, self.fill0.get_ptr(),
                          pm.ColorType.radial_gradient, self.stroke0.get_ptr(), False, fptr(self.transform)),
            pm.ShapeGroup(iptr(self.ids1), 1, pm.ColorType.linear_gradient, self.fill1.get_ptr(),
                          pm.ColorType.constant, pm.void_ptr(0), True, fptr(self.transform)),
        ]
        self.filter = pm.Filter(pm.FilterType.box, 0.5)

    def scene(self, use_gpu=False):
        return pm.Scene(self.size, self.size, self.shapes, self.groups, self.filter, use_gpu, 0)

    def scene_with_shapes(self, edit):
        return pm.Scene(self.size, self.size, edit(self.shapes), self.groups, self.filter, False, 0)


def built_scene():
    """A scene whose inputs are gone by the time it is used."""
    scene = SceneInputs().scene()
    gc.collect()
    return scene


def vector(v):
    return [getattr(v, n) for n in "xyzw" if hasattr(v, n)]


def test_counts_are_read_only():
    scene = built_scene()
    assert (scene.num_shapes, scene.num_shape_groups) == (3, 2)
    for name in ("num_shapes", "num_shape_groups"):
        with pytest.raises(AttributeError):
            setattr(scene, name, 1)


def test_derivative_records_start_at_zero():
    scene = built_scene()
    d_circle = scene.get_d_shape(0)
    assert d_circle.type == pm.ShapeType.circle and d_circle.stroke_width == 0.0
    circle = d_circle.as_circle()
    assert circle.radius == 0.0 and vector(circle.center) == [0, 0]
    d_path = scene.get_d_shape(1).as_path()
    assert d_path.num_points == 3 and d_path.has_thickness()
    points, thickness = np.full(6, 5, np.float32), np.full(3, 5, np.float32)
    d_path.copy_to(fptr(points), fptr(thickness))
    assert not points.any() and not thickness.any()
    rect = scene.get_d_shape(2).as_rect()
    assert vector(rect.p_min) + vector(rect.p_max) == [0] * 4

    d_group0, d_group1 = scene.get_d_shape_group(0), scene.get_d_shape_group(1)
    transform = np.full(9, 5, np.float32)
    d_group0.copy_to(fptr(transform))
    assert not transform.any()
    assert vector(d_group0.fill_color_as_constant().color) == [0] * 4
    d_stroke = d_group0.stroke_color_as_radial_gradient()
    assert vector(d_stroke.center) + vector(d_stroke.radius) == [0] * 4 and d_stroke.num_stops == 2
    offsets, colors = np.full(2, 5, np.float32), np.full(8, 5, np.float32)
    d_stroke.copy_to(fptr(offsets), fptr(colors))
    assert not offsets.any() and not colors.any()
    assert not d_group1.has_stroke_color()
    assert vector(d_group1.fill_color_as_linear_gradient().end) == [0, 0]
    assert scene.get_d_filter_radius() == 0.0


def test_derivative_record_keeps_the_scene_alive():
    scene = built_scene()
    alive = weakref.ref(scene)
    d_shape = scene.get_d_shape(1)
    del scene
    gc.collect()
    assert alive() is not None
    d_shape.as_path().copy_to(fptr(np.zeros(6, np.float32)), fptr(np.zeros(3, np.float32)))
    del d_shape
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("method, index", [("get_d_shape", -1), ("get_d_shape", 3),
                                           ("get_d_shape_group", 2), ("get_d_shape_group", -5)])
def test_derivative_record_index_out_of_range(method, index):
    with pytest.raises(IndexError, match="out of range"):
        getattr(built_scene(), method)(index)


def test_empty_scene():
    scene = pm.Scene(8, 8, [], [], pm.Filter(pm.FilterType.tent, 1.0), True, 0)
    assert (scene.num_shapes, scene.num_shape_groups) == (0, 0)
    assert scene.get_d_filter_radius() == 0.0


def single_shape_scene(shape_record, kind, use_gpu=False):
    ids = np.array([0], np.int32)
    transform = np.eye(3, dtype=np.float32)
    fill = pm.Constant(pm.Vector4f(1, 1, 1, 1))
    shape = pm.Shape(kind, shape_record.get_ptr(), 0.0)
    group = pm.ShapeGroup(iptr(ids), 1, pm.ColorType.constant, fill.get_ptr(), pm.ColorType.constant,
                          pm.void_ptr(0), False, fptr(transform))
    return pm.Scene(16, 16, [shape], [group], pm.Filter(pm.FilterType.box, 0.5), use_gpu, 0)


def two_huge_circles():
    # Each outline is finite (about 1.9e38); their sum overflows single precision.
    circle = pm.Circle(3e37, v2(0, 0))
    ids = np.array([0, 1], np.int32)
    transform = np.eye(3, dtype=np.float32)
    fill = pm.Constant(pm.Vector4f(1, 1, 1, 1))
    shapes = [pm.Shape(pm.ShapeType.circle, circle.get_ptr(), 0.0)] * 2
    group = pm.ShapeGroup(iptr(ids), 2, pm.ColorType.constant, fill.get_ptr(), pm.ColorType.constant,
                          pm.void_ptr(0), False, fptr(transform))
    return pm.Scene(16, 16, shapes, [group], pm.Filter(pm.FilterType.box, 0.5), False, 0)


def bad_segment_kind():
    kinds = np.array([3], np.int32)
    points = np.zeros(8, np.float32)
    path = pm.Path(iptr(kinds), fptr(points), pm.float_ptr(0), 1, 4, False, False)
    return single_shape_scene(path, pm.ShapeType.path)


@pytest.mark.parametrize("build, message", [
    (lambda: SceneInputs().scene(use_gpu=True), r"^pelmora not compiled with GPU$"),
    (lambda: single_shape_scene(pm.Circle(0.0, v2(8, 8)), pm.ShapeType.circle),
     r"^The total length of the shape boundaries in the scene is equal or less than 0\. Length = 0\.000000$"),
    (two_huge_circles, r"^The total length of the shape boundaries in the scene is not a number\. Length = inf$"),
    (bad_segment_kind, r"^shape 0: "),
    (lambda: SceneInputs().scene_with_shapes(lambda shapes: [None] + shapes[1:]), r"^shape 0: null shape"),
], ids=["gpu", "zero-length", "overflowing-length", "segment-kind", "none-entry"])
def test_construction_errors_reach_python_as_runtime_error(build, message):
    with pytest.raises(RuntimeError, match=message):
        build()


@pytest.mark.parametrize("call", [
    lambda i: pm.Scene(32, 32, i.shapes, i.groups, i.filter, False, gpu_index=0),
    lambda i: pm.Scene(32, 32, i.shapes, i.groups, i.filter, False),
    lambda i: pm.Scene(32, 32, [i.circle], i.groups, i.filter, False, 0),
    lambda i: pm.Scene(32, 32, i.shapes, i.shapes, i.filter, False, 0),
    lambda i: pm.Scene(32.0, 32, i.shapes, i.groups, i.filter, False, 0),
    lambda i: i.scene().get_d_shape(shape_id=0),
], ids=["keyword", "six-arguments", "circle-for-shape", "shapes-for-groups", "float-width", "method-keyword"])
def test_scene_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call(SceneInputs())


# ---------------------------------------------------------------------------------
# render

class Images:
    def __init__(self, size):
        self.background = np.zeros((size, size, 4), np.float32)
        self.image = np.zeros((size, size, 4), np.float32)
        self.d_image = np.zeros((size, size, 4), np.float32)

    def render(self, scene, size, image=True, d_image=False, samples=2, seed=7):
        pm.render(scene, fptr(self.background), fptr(self.image if image else None), pm.float_ptr(0),
                  size, size, samples, samples, seed, pm.float_ptr(0), fptr(self.d_image if d_image else None),
                  pm.float_ptr(0), pm.float_ptr(0), False, pm.float_ptr(0), 0)


def render_arguments(scene, images, size):
    return [scene, fptr(images.background), fptr(images.image), pm.float_ptr(0), size, size, 1, 1, 0,
            pm.float_ptr(0), pm.float_ptr(0), pm.float_ptr(0), pm.float_ptr(0), False, pm.float_ptr(0), 0]


def test_render_argument_errors_are_type_errors():
    inputs = SceneInputs()
    scene, images = inputs.scene(), Images(inputs.size)
    arguments = render_arguments(scene, images, inputs.size)
    with pytest.raises(TypeError):
        pm.render(*arguments[:15])
    with pytest.raises(TypeError):
        pm.render(*arguments[:15], num_eval_positions=0)
    with pytest.raises(TypeError):
        pm.render(None, *arguments[1:])
    bad_seed = list(arguments)
    bad_seed[8] = -1
    with pytest.raises(TypeError):
        pm.render(*bad_seed)
    assert not images.image.any()


def test_render_accepts_any_unsigned_64_bit_seed():
    inputs = SceneInputs()
    images = Images(inputs.size)
    arguments = render_arguments(inputs.scene(), images, inputs.size)
    arguments[8] = 2**64 - 1
    pm.render(*arguments)
    assert images.image.any()


def test_render_without_outputs_changes_nothing():
    inputs = SceneInputs()
    scene = inputs.scene()
    images = Images(inputs.size)
    images.background[:] = 0.5
    pm.render(scene, fptr(images.background), pm.float_ptr(0), pm.float_ptr(0), inputs.size, inputs.size, 2, 2, 1,
              pm.float_ptr(0), pm.float_ptr(0), pm.float_ptr(0), pm.float_ptr(0), False, pm.float_ptr(0), 0)
    assert (images.background == 0.5).all()
    assert scene.get_d_filter_radius() == 0.0
    assert vector(scene.get_d_shape_group(0).fill_color_as_constant().color) == [0] * 4


def test_render_refuses_gpu_scene():
    scene = pm.Scene(8, 8, [], [], pm.Filter(pm.FilterType.box, 0.5), True, 0)
    images = Images(8)
    with pytest.raises(RuntimeError, match=r"^pelmora not compiled with GPU$"):
        images.render(scene, 8)


def test_render_fills_a_covering_rect_with_its_colour():
    rect = pm.Rect(v2(-4, -4), v2(20, 20))
    scene = single_shape_scene(rect, pm.ShapeType.rect)
    images = Images(16)
    images.render(scene, 16)
    np.testing.assert_allclose(images.image, 1.0, atol=1e-6)


@pytest.mark.parametrize("use_prefiltering", [False, True], ids=["sampled", "prefiltered"])
def test_backward_passes_accumulate_into_the_scene(use_prefiltering):
    inputs = SceneInputs()
    scene = inputs.scene()
    images = Images(inputs.size)
    images.d_image[:] = 1.0
    derivatives = []
    for _ in range(2):
        pm.render(scene, fptr(images.background), pm.float_ptr(0), pm.float_ptr(0), inputs.size, inputs.size,
                  2, 2, 7, pm.float_ptr(0), fptr(images.d_image), pm.float_ptr(0), pm.float_ptr(0),
                  use_prefiltering, pm.float_ptr(0), 0)
        fill = vector(scene.get_d_shape_group(0).fill_color_as_constant().color)
        derivatives.append(np.array(fill + [scene.get_d_shape(0).as_circle().radius]))
    assert (np.abs(derivatives[0]) > 0).all()
    # Same seed, same samples: the second pass adds the same amounts again.
    np.testing.assert_allclose(derivatives[1], 2 * derivatives[0], rtol=1e-3)
