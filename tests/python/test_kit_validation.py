"""Mutations of one valid scene and of valid render arguments, each of which must be
refused with a ValueError that names the offending object, before the extension module
is reached; and inputs near the limits that must still render."""

import copy
import sys

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit import (Circle, Ellipse, Filter, LinearGradient, Path, RadialGradient, Rect,
                        Scene, ShapeGroup)

W, H = 24, 20


def base_scene():
    """Every shape kind, every paint kind, a transform and per-point thickness."""
    return Scene(W, H, shapes=[
        Circle(4.0, (6, 6), stroke_width=1.0),
        Ellipse((5.0, 3.0), (16, 6)),
        Rect((2, 12), (10, 18)),
        Path(np.array([[13.0, 12], [16, 11], [19, 14], [21, 18], [15, 19], [13, 16]]), [2, 0, 1],
             thickness=[1.0, 1, 1, 1, 1, 1], is_closed=True, stroke_width=0.5),
    ], groups=[
        ShapeGroup([0], fill=(1, 0, 0, 1), stroke=LinearGradient(
            (0, 0), (10, 0), [0.0, 1.0], [[0, 0, 1, 1], [0, 1, 0, 1]])),
        ShapeGroup([1], fill=RadialGradient((16, 6), (5, 3), [0.0, 1.0], np.ones((2, 4)))),
        ShapeGroup([2, 3], fill=(0, 0.5, 0), stroke=(0, 0, 0, 1), fill_rule="evenodd",
                   transform=[[1, 0.1, 0], [0, 1, 0], [0, 0, 1]]),
    ])


def set_shape(i, **fields):
    def mutate(scene, kw):
        for k, v in fields.items():
            setattr(scene.shapes[i], k, v)
    return mutate


def set_group(g, **fields):
    def mutate(scene, kw):
        for k, v in fields.items():
            setattr(scene.groups[g], k, v)
    return mutate


def set_call(**fields):
    def mutate(scene, kw):
        kw.update(fields)
    return mutate


def set_scene(**fields):
    def mutate(scene, kw):
        for k, v in fields.items():
            setattr(scene, k, v)
    return mutate


def with_stop(g, role, **fields):
    def mutate(scene, kw):
        paint = getattr(scene.groups[g], role)
        for k, v in fields.items():
            setattr(paint, k, v)
    return mutate


# (mutation, text the message must contain). Each case once raised TypeError,
# OverflowError, IndexError or the module's RuntimeError, or was silently reinterpreted.
MUTATIONS = {
    "dict colour": (set_group(0, fill={"r": 1, "g": 0, "b": 0}), "group 0 fill"),
    "complex colour": (set_group(0, fill=(1j, 0, 0, 1)), "group 0 fill"),
    "complex numpy colour": (set_group(0, fill=np.array([1, 0, 0, 1], complex)), "group 0 fill"),
    "string colour": (set_group(1, fill="red"), "group 1 fill"),
    "object in shape ids": (set_group(2, shape_ids=[2, object()]), "group 2 shape_ids"),
    "nan shape id": (set_group(2, shape_ids=[2, float("nan")]), "group 2 shape_ids"),
    "fractional shape id": (set_group(2, shape_ids=[2.5]), "group 2 shape_ids"),
    "shape ids nested": (set_group(2, shape_ids=[[2, 3]]), "group 2 shape_ids"),
    "object background": (set_call(background=object()), "background"),
    "object in background": (set_call(background=[1, object(), 1, 1]), "background"),
    "canvas 2**31": (set_scene(canvas_width=2**31), "canvas_width"),
    "canvas bool": (set_scene(canvas_height=True), "canvas_height"),
    "shapes not a list": (set_scene(shapes=None), "scene shapes"),
    "kinds 2**70": (set_shape(3, num_control_points=[2**70, 0, 1]),
                    "shape 3 (Path) num_control_points"),
    # Cast to int32 first these became valid kinds: 1.5 -> 1, -4294967295 -> 1.
    "kinds fractional": (set_shape(3, num_control_points=[2, 0, 0.5, 1.5]),
                         "shape 3 (Path) num_control_points must be integers"),
    "kinds wrap to 1": (set_shape(3, num_control_points=[2, -4294967295, 1]),
                        "shape 3 (Path) num_control_points entries"),
    "kinds nan": (set_shape(3, num_control_points=[2, float("nan"), 1]), "shape 3"),
    "kinds text": (set_shape(3, num_control_points="201"), "shape 3"),
    "kinds scalar": (set_shape(3, num_control_points=2), "shape 3"),
    "kinds booleans": (set_shape(3, num_control_points=np.array([True, False, True])),
                       "shape 3 (Path) num_control_points must be integers"),
    "shape ids booleans": (set_group(2, shape_ids=[True]), "group 2 shape_ids must be integers"),
    "is_closed text": (set_shape(3, is_closed="no"), "shape 3 (Path) is_closed"),
    "stroke width text": (set_shape(0, stroke_width="2"), "shape 0 (Circle) stroke_width"),
    "radius complex": (set_shape(0, radius=2 + 0j), "shape 0 (Circle) radius"),
    "radius huge int": (set_shape(0, radius=10**400), "shape 0 (Circle) radius"),
    "points ragged": (set_shape(3, points=[[0, 0], [1]]), "shape 3 (Path) points"),
    "rect corners +-3e38": (set_shape(2, p_min=(-3e38, -3e38), p_max=(3e38, 3e38)),
                            "shape 2 (Rect) p_min"),
    "circle radius 3e38": (set_shape(0, radius=3e38), "shape 0 (Circle) radius"),
    "stroke width 3e38": (set_shape(1, stroke_width=3e38), "shape 1 (Ellipse) stroke_width"),
    "zero-length path": (set_shape(3, points=np.full((6, 2), 7.0)),
                         "shape 3 (Path) has zero length"),
    "zero-length open line": (set_shape(3, points=[[1, 1], [1, 1]], num_control_points=[0],
                                        is_closed=False, thickness=None), "shape 3"),
    "gradient offsets objects": (with_stop(0, "stroke", offsets=[0, object()]), "group 0 stroke"),
    "gradient colours complex": (with_stop(1, "fill", colors=np.ones((2, 4)) * 1j), "group 1 fill"),
    "fill rule array": (set_group(2, fill_rule=np.array(["nonzero", "evenodd"])),
                        "group 2 fill_rule"),
    # det = 8192^2 - 8191 * 8193 = 1 exactly, but 8191 * 8193 rounds to 8192^2 in float32.
    "transform singular in float32": (set_group(2, transform=[[8192, 8191, 0], [8193, 8192, 0],
                                                              [0, 0, 1]]), "group 2 transform"),
    "transform through infinity": (set_group(2, transform=[[1, 0, 0], [0, 1, 0], [-0.1, 0, 1]]),
                                   "group 2 shape 2"),
    "transform beyond range": (set_group(2, transform=np.diag([1e17, 1e17, 1.0])), "group 2"),
    "filter radius 0": (set_call(filter=Filter("box", 0.0)), "filter radius"),
    "filter radius 1e38": (set_call(filter=Filter("tent", 1e38)), "filter radius"),
    "filter type list": (set_call(filter=Filter(["box"], 1.0)), "filter type"),
    "image 23200 squared": (set_call(width=23200, height=23200, samples=1), "23200 x 23200"),
    "width 2**31": (set_call(width=2**31), "width"),
    "width numpy bool": (set_call(height=np.bool_(True)), "height"),
}


@pytest.fixture
def module_unreachable(monkeypatch):
    def refuse():
        raise AssertionError("the extension module was reached with invalid input")
    # (pelmorakit.render is the function; the modules are reached through sys.modules)
    for name in ("pelmorakit.scene", "pelmorakit.render"):
        monkeypatch.setattr(sys.modules[name], "module", refuse)


@pytest.mark.parametrize("name", sorted(MUTATIONS))
@pytest.mark.parametrize("call", ["render", "render_grad"])
def test_mutation_is_refused_before_the_module(name, call, module_unreachable):
    mutate, named = MUTATIONS[name]
    scene, kw = base_scene(), dict(width=W, height=H)
    mutate(scene, kw)
    if call == "render_grad":
        # shaped for the unmutated call: the mutation must be found first either way
        kw["d_image"] = np.ones((H, W, 4))
    with pytest.raises(ValueError) as info:
        getattr(pk, call)(scene, **kw)
    assert named in str(info.value)


def test_mutations_start_from_a_valid_scene():
    scene = base_scene()
    image = pk.render(scene, W, H)
    assert np.all(np.isfinite(image)) and image[..., 3].max() > 0.9
    grad = pk.render_grad(scene, W, H, d_image=np.ones((H, W, 4)))
    assert np.all(np.isfinite(grad.shapes[3]["points"]))


def test_export_refuses_the_same_mutations():
    for name, (mutate, named) in MUTATIONS.items():
        scene, kw = base_scene(), {}
        mutate(scene, kw)
        if kw:
            continue  # a render argument, not part of the scene
        with pytest.raises(ValueError, match=None) as info:
            pk.to_svg(scene)
        assert named in str(info.value), name


def test_module_refusals_arrive_as_value_error():
    # More layers at one sample than the compositing holds is found only during the
    # pass; it must still surface as the ValueError pelmorakit promises.
    scene = Scene(4, 4)
    for _ in range(257):
        scene.add(Rect((0, 0), (4, 4)), fill=(1, 0, 0, 0.01))
    with pytest.raises(ValueError, match="layers"):
        pk.render(scene, 4, 4, samples=1)


ACCEPTED = {
    # a well-conditioned scale that float32 inverts exactly
    "anisotropic scale": lambda s: setattr(s.groups[2], "transform", np.diag([1e4, 1e-4, 1])),
    "kinds as floats": lambda s: setattr(s.shapes[3], "num_control_points", [2.0, 0.0, 1.0]),
    "kinds as uint8": lambda s: setattr(s.shapes[3], "num_control_points",
                                        np.array([2, 0, 1], np.uint8)),
    "canvas numpy int": lambda s: setattr(s, "canvas_width", np.int64(W)),
    "shapes tuple": lambda s: setattr(s, "shapes", tuple(s.shapes)),
    "is_closed numpy bool": lambda s: setattr(s.shapes[3], "is_closed", np.bool_(True)),
    "float32 transform": lambda s: setattr(s.groups[2], "transform",
                                           np.eye(3, dtype=np.float32)),
    "coordinates at 1e17": lambda s: setattr(s.shapes[2], "p_min", (-1e17, -1e17)),
    # the whole 3x3 matrix has condition number 2e14, but its inverse is exact
    "translation by 1e7": lambda s: setattr(s.groups[2], "transform",
                                            [[0.8, -0.6, 1e7], [0.6, 0.8, -1e7], [0, 0, 1]]),
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_inputs_near_the_limits_still_render(name):
    scene = base_scene()
    ACCEPTED[name](scene)
    image = pk.render(scene, W, H, samples=1)
    assert np.all(np.isfinite(image))


def test_segment_kinds_are_checked_wherever_they_are_read():
    p = Path(np.zeros((3, 2)), [1.5, 0])
    with pytest.raises(ValueError, match="integers"):
        p.segment_kinds()
    np.testing.assert_array_equal(Path(np.zeros((3, 2)), [1.0, 0]).segment_kinds(), [1, 0])
    assert copy.deepcopy(p).num_control_points == [1.5, 0]  # the user's data is untouched
