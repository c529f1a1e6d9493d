"""Scene construction refuses invalid caller records with a RuntimeError naming the
offending shape or group and the reason, builds no scene, and leaves the module
usable. The bad item always sits at index 1 behind a valid one, so a message that
names index 0 does not match. A short table of odd but valid inputs must still build
and render."""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, d_circle, d_fill_constant, d_rect, d_transform, fptr, render

NAN, INF = float("nan"), float("inf")
TRIANGLE = [(2, 2), (12, 2), (7, 12)]
WHITE = (1, 1, 1, 1)
STOPS = ([0.0, 1.0], [[1, 0, 0, 1], [0, 0, 1, 1]])


def bad_shape(add):
    """Shape 0 is a valid circle, shape 1 is what `add` makes; one group lists both."""

    def build():
        b = SceneBuilder(16, 16)
        b.circle(4, (8, 8))
        add(b)
        b.group([0, 1], fill=WHITE)
        return b.build()

    return build


def bad_group(add):
    """Group 0 is valid, group 1 is what `add` makes; both may use the circle, shape 0."""

    def build():
        b = SceneBuilder(16, 16)
        b.circle(4, (8, 8))
        b.group([0], fill=WHITE)
        add(b)
        return b.build()

    return build


def with_value(name, make, message):
    """One case for nan and one for inf, `make(value)` giving the build function."""
    return [pytest.param(make(v), message, id=f"{name}-{label}") for label, v in (("nan", NAN), ("inf", INF))]


def translated(value):
    m = np.eye(3)
    m[0, 2] = value
    return m


def canvas(width, height):
    """A valid circle and group on a canvas of the given size."""

    def build():
        b = SceneBuilder(width, height)
        b.group([b.circle(4, (8, 8))], fill=WHITE)
        return b.build()

    return build


def lists_only(num_shapes, num_groups):
    """num_shapes copies of one circle and num_groups groups listing it, handed over as they are."""

    def build():
        b = SceneBuilder(16, 16)
        b.circle(4, (8, 8))
        for _ in range(num_groups):
            b.group([0], fill=WHITE)
        return pm.Scene(16, 16, b.shapes * num_shapes, b.groups, pm.Filter(pm.FilterType.box, 0.5), False, 0)

    return build


def circles(*radii):
    def build():
        b = SceneBuilder(16, 16)
        for r in radii:
            b.circle(r, (8, 8))
        b.group(list(range(len(radii))), fill=WHITE)
        return b.build()

    return build


SHAPE = r"^shape 1: "
GROUP = r"^shape group 1: "
LENGTH = r"^The total length of the shape boundaries in the scene is "

REFUSED = [
    # paths
    pytest.param(bad_shape(lambda b: b.path(TRIANGLE, [])), SHAPE + r"path has no segments", id="path-no-segments"),
    pytest.param(bad_shape(lambda b: b.path(np.zeros((0, 2)), [0])), SHAPE + r"path has no points",
                 id="path-no-points"),
    pytest.param(bad_shape(lambda b: b.path(TRIANGLE, [0, 3])),
                 SHAPE + r"path segment 1 has num_control_points = 3 \(must be 0, 1 or 2\)", id="segment-kind-3"),
    pytest.param(bad_shape(lambda b: b.path(TRIANGLE, [0, -1])),
                 SHAPE + r"path segment 1 has num_control_points = -1 ", id="segment-kind-negative"),
    pytest.param(bad_shape(lambda b: b.path(TRIANGLE[:2], [0, 1])),
                 SHAPE + r"path segment 1 needs points up to index 2 but the path has num_points = 2$",
                 id="quadratic-past-points"),
    pytest.param(bad_shape(lambda b: b.path(TRIANGLE, [0, 2])),
                 SHAPE + r"path segment 1 needs points up to index 3 but the path has num_points = 3$",
                 id="cubic-past-points"),
    *with_value("path-point", lambda v: bad_shape(lambda b: b.path([(2, 2), (12, v), (7, 12)], [0, 0, 0])),
                SHAPE + r"path point 1 is not finite"),
    *with_value("path-thickness", lambda v: bad_shape(lambda b: b.path(TRIANGLE, [0, 0, 0], thickness=[1, v, 1])),
                SHAPE + r"path thickness of point 1 is not finite"),
    # circles, ellipses, rects, stroke width
    *with_value("circle-radius", lambda v: bad_shape(lambda b: b.circle(v, (8, 8))),
                SHAPE + r"circle radius or center is not finite"),
    *with_value("circle-center", lambda v: bad_shape(lambda b: b.circle(3, (8, v))),
                SHAPE + r"circle radius or center is not finite"),
    *with_value("ellipse-radius", lambda v: bad_shape(lambda b: b.ellipse((v, 2), (8, 8))),
                SHAPE + r"ellipse radius or center is not finite"),
    *with_value("rect-p-min", lambda v: bad_shape(lambda b: b.rect((v, 1), (4, 4))),
                SHAPE + r"rect corner is not finite"),
    *with_value("rect-p-max", lambda v: bad_shape(lambda b: b.rect((1, 1), (4, v))),
                SHAPE + r"rect corner is not finite"),
    *with_value("stroke-width", lambda v: bad_shape(lambda b: b.rect((1, 1), (4, 4), stroke_width=v)),
                SHAPE + r"stroke_width is not finite"),
    pytest.param(bad_shape(lambda b: b.rect((4, 1), (2, 6))), SHAPE + r"rect p_max \(2, 6\) is below p_min \(4, 1\)",
                 id="rect-max-x-below-min"),
    pytest.param(bad_shape(lambda b: b.rect((1, 4), (6, 3))), SHAPE + r"rect p_max \(6, 3\) is below p_min \(1, 4\)",
                 id="rect-max-y-below-min"),
    # paints and transforms
    *with_value("constant-color", lambda v: bad_group(lambda b: b.group([0], fill=(1, v, 0, 1))),
                GROUP + r"fill color is not finite"),
    *with_value("linear-begin", lambda v: bad_group(lambda b: b.group([0], fill=b.linear((0, v), (9, 0), *STOPS))),
                GROUP + r"fill linear gradient begin or end is not finite"),
    *with_value("linear-end", lambda v: bad_group(lambda b: b.group([0], stroke=b.linear((0, 0), (v, 0), *STOPS))),
                GROUP + r"stroke linear gradient begin or end is not finite"),
    *with_value("radial-center", lambda v: bad_group(lambda b: b.group([0], fill=b.radial((v, 8), (4, 4), *STOPS))),
                GROUP + r"fill radial gradient center or radius is not finite"),
    *with_value("radial-radius",
                lambda v: bad_group(lambda b: b.group([0], stroke=b.radial((8, 8), (4, v), *STOPS))),
                GROUP + r"stroke radial gradient center or radius is not finite"),
    *with_value("stop-offset",
                lambda v: bad_group(lambda b: b.group([0], fill=b.linear((0, 0), (9, 0), [0, v], STOPS[1]))),
                GROUP + r"fill gradient stop offset 1 is not finite"),
    *with_value("stop-color",
                lambda v: bad_group(lambda b: b.group([0], stroke=b.radial((8, 8), (4, 4), STOPS[0],
                                                                           [[1, 0, 0, 1], [0, 0, v, 1]]))),
                GROUP + r"stroke gradient stop color 1 is not finite"),
    *with_value("transform", lambda v: bad_group(lambda b: b.group([0], fill=WHITE, transform=translated(v))),
                GROUP + r"shape_to_canvas is not finite"),
    pytest.param(bad_group(lambda b: b.group([0], fill=WHITE, transform=np.diag([1.0, 0.0, 1.0]))),
                 GROUP + r"shape_to_canvas is singular", id="transform-singular"),
    pytest.param(bad_group(lambda b: b.group([0], fill=b.linear((0, 0), (9, 0), [], np.zeros((0, 4))))),
                 GROUP + r"fill gradient has 0 stops \(needs at least 1\)", id="gradient-no-stops"),
    pytest.param(bad_group(lambda b: b.group([0], fill=b.linear((0, 0), (9, 0), [0.5, 0.5], STOPS[1]))),
                 GROUP + r"fill gradient stop offsets are not strictly increasing at stop 1 \(0\.5 then 0\.5\)",
                 id="stop-offsets-equal"),
    pytest.param(bad_group(lambda b: b.group([0], stroke=b.radial((8, 8), (4, 4), [0.5, 0.25], STOPS[1]))),
                 GROUP + r"stroke gradient stop offsets are not strictly increasing at stop 1 \(0\.5 then 0\.25\)",
                 id="stop-offsets-decreasing"),
    # groups and lists
    pytest.param(bad_group(lambda b: b.group([], fill=WHITE)), GROUP + r"group has no shapes", id="group-no-shapes"),
    pytest.param(bad_group(lambda b: b.group([0, -1], fill=WHITE)),
                 GROUP + r"shape id -1 at position 1 is outside the shape list \(1 shapes\)", id="shape-id-negative"),
    pytest.param(bad_group(lambda b: b.group([0, 5], fill=WHITE)),
                 GROUP + r"shape id 5 at position 1 is outside the shape list \(1 shapes\)", id="shape-id-too-large"),
    pytest.param(lists_only(2, 0), r"^the scene has 2 shapes but no shape groups$", id="shapes-without-groups"),
    pytest.param(lists_only(0, 2), r"^the scene has 2 shape groups but no shapes$", id="groups-without-shapes"),
    # canvas: shading scales every sample by the canvas size (0 x 0 covered every pixel)
    pytest.param(canvas(0, 0), r"^the canvas size 0 x 0 is not positive", id="canvas-zero"),
    pytest.param(canvas(16, 0), r"^the canvas size 16 x 0 is not positive", id="canvas-zero-height"),
    pytest.param(canvas(-8, 16), r"^the canvas size -8 x 16 is not positive", id="canvas-negative-width"),
    # total length below zero (zero and overflow to inf are covered with the Scene binding)
    pytest.param(circles(-4), LENGTH + r"equal or less than 0\. Length = -25\.132742$", id="length-negative"),
    pytest.param(circles(-3e37, -3e37), LENGTH + r"equal or less than 0\. Length = -inf$",
                 id="length-negative-overflow"),
]


def valid_scene():
    b = SceneBuilder(8, 8)
    b.rect((-1, -1), (9, 9))
    b.group([0], fill=WHITE)
    return b.build()


@pytest.mark.parametrize("build, message", REFUSED)
def test_invalid_input_is_refused_by_index(build, message):
    scene = None
    with pytest.raises(RuntimeError, match=message):
        scene = build()
    assert scene is None
    # Nothing is left half-built: the next scene builds and renders as usual.
    np.testing.assert_allclose(render(valid_scene(), 8, 8, nx=1, ny=1)["image"], 1.0, atol=1e-6)


def negative_circle(b):
    b.circle(5, (8, 8))
    b.circle(-2, (4, 4))
    b.group([0, 1], fill=(1, 0, 0, 1), stroke=(0, 1, 0, 1))


def zero_length_path(b):
    b.circle(5, (8, 8))
    b.path([(3, 3)] * 3, [0, 1], closed=False, thickness=[1, 1, 1], stroke_width=1.0)
    b.group([1, 0], fill=(1, 0, 0, 1), stroke=(0, 1, 0, 1))


def shape_in_two_groups(b):
    b.circle(5, (8, 8))
    b.rect((1, 1), (6, 6))
    b.group([0, 1], fill=(1, 0, 0, 1))
    b.group([1, 0], fill=(0, 0, 1, 0.5), stroke=(0, 1, 0, 1))


def degenerate_rects(b):
    # Zero height and a single point: every distance of the scene once came out NaN (the
    # zero-length edges' closest points), and the distances decide the prefiltered coverage.
    b.rect((2, 5), (13, 5), stroke_width=1.0)
    b.rect((8, 11), (8, 11), stroke_width=1.5)
    b.circle(3, (8, 8))
    b.group([0, 1, 2], fill=(1, 0, 0, 1), stroke=(0, 1, 0, 1))


def derivatives(scene):
    values = []
    for i in range(scene.num_shapes):
        d = scene.get_d_shape(i)
        if d.type == pm.ShapeType.circle:
            values.extend(d_circle(scene, i))
        elif d.type == pm.ShapeType.rect:
            values.extend(d_rect(scene, i))
        else:
            path = d.as_path()
            points, thickness = np.zeros(2 * path.num_points, np.float32), np.zeros(path.num_points, np.float32)
            path.copy_to(fptr(points), fptr(thickness))
            values.extend(points)
            values.extend(thickness)
    for g in range(scene.num_shape_groups):
        values.extend(d_fill_constant(scene, g))
        values.extend(d_transform(scene, g).reshape(-1))
    return np.array(values)


@pytest.mark.parametrize("add", [negative_circle, zero_length_path, shape_in_two_groups, degenerate_rects],
                         ids=["negative-circle-radius", "zero-length-path", "shape-in-two-groups", "degenerate-rects"])
def test_odd_but_valid_input_builds_and_renders(add):
    b = SceneBuilder(16, 16)
    add(b)
    scene = b.build()
    assert (scene.num_shapes, scene.num_shape_groups) == (len(b.shapes), len(b.groups))
    for prefilter in (False, True):
        out = render(scene, 16, 16, nx=2, ny=2, d_image=1.0, d_translation=True, prefilter=prefilter, sdf=True)
        assert np.isfinite(out["image"]).all() and out["image"].any()
        assert np.isfinite(out["sdf"]).all()
        assert np.isfinite(out["d_translation"]).all()
        d = derivatives(scene)
        assert np.isfinite(d).all() and d.any()
