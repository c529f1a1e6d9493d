"""pelmorakit scene description, rendering and derivatives."""

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit import (Circle, Constant, Ellipse, Filter, LinearGradient, Path,
                        RadialGradient, Rect, Scene, ShapeGroup)

W = H = 32


def one(shape, fill=(1, 0, 0, 1), stroke=None, **group):
    s = Scene(W, H)
    s.add(shape, fill=fill, stroke=stroke, **group)
    return s


def triangle(**kw):
    return Path(np.array([[6.0, 5.0], [26.0, 9.0], [12.0, 27.0]]), [0, 0, 0], **kw)


# --------------------------------------------------------------------------------------
# Validation: every bad input is refused with ValueError before reaching the module.

BAD_SCENES = {
    "circle radius zero": lambda: one(Circle(0.0, (5, 5))),
    "circle radius nan": lambda: one(Circle(float("nan"), (5, 5))),
    "circle center 3 values": lambda: one(Circle(2.0, (5, 5, 5))),
    "ellipse radius negative": lambda: one(Ellipse((2.0, -1.0), (5, 5))),
    "rect inverted": lambda: one(Rect((10, 10), (5, 20))),
    "negative stroke width": lambda: one(Circle(3.0, (5, 5), stroke_width=-1.0)),
    "path points 3 columns": lambda: one(Path(np.zeros((3, 3)), [0, 0, 0])),
    "path segment kind 3": lambda: one(Path(np.zeros((4, 2)), [3])),
    "path too few points closed": lambda: one(Path(np.ones((5, 2)), [2, 2])),
    "path too many points open": lambda: one(Path(np.ones((5, 2)), [0, 0], is_closed=False)),
    "path no segments": lambda: one(Path(np.zeros((0, 2)), [])),
    "path thickness length": lambda: one(Path(np.ones((3, 2)), [0, 0, 0],
                                              thickness=[1.0, 2.0])),
    "path thickness negative": lambda: one(Path(np.ones((3, 2)), [0, 0, 0],
                                                thickness=[1.0, -2.0, 1.0])),
    "path points inf in float32": lambda: one(Path(np.full((3, 2), 1e39), [0, 0, 0])),
    "group id out of range": lambda: Scene(W, H, [Circle(3, (5, 5))], [ShapeGroup([1], (1, 0, 0))]),
    "group id negative": lambda: Scene(W, H, [Circle(3, (5, 5))], [ShapeGroup([-1], (1, 0, 0))]),
    "group without shapes": lambda: Scene(W, H, [Circle(3, (5, 5))], [ShapeGroup([], (1, 0, 0))]),
    "bad fill rule": lambda: one(Circle(3, (5, 5)), fill_rule="odd"),
    "singular transform": lambda: one(Circle(3, (5, 5)), transform=np.diag([1.0, 0.0, 1.0])),
    "transform 2x3": lambda: one(Circle(3, (5, 5)), transform=np.eye(3)[:2]),
    "colour 5 components": lambda: one(Circle(3, (5, 5)), fill=(1, 0, 0, 1, 1)),
    "gradient offsets not increasing": lambda: one(Circle(3, (5, 5)), fill=LinearGradient(
        (0, 0), (1, 0), [0.0, 0.5, 0.5], np.ones((3, 4)))),
    "gradient colours mismatch": lambda: one(Circle(3, (5, 5)), fill=LinearGradient(
        (0, 0), (1, 0), [0.0, 1.0], np.ones((3, 4)))),
    "gradient no stops": lambda: one(Circle(3, (5, 5)), fill=LinearGradient(
        (0, 0), (1, 0), [], np.ones((0, 4)))),
    "radial zero radius": lambda: one(Circle(3, (5, 5)), stroke=RadialGradient(
        (0, 0), (0, 1), [0.0], np.ones((1, 4))), fill=None),
    "canvas width zero": lambda: Scene(0, H, [Circle(3, (5, 5))], [ShapeGroup([0], (1, 0, 0))]),
}


@pytest.mark.parametrize("name", sorted(BAD_SCENES))
def test_bad_scene_is_refused(name):
    with pytest.raises(ValueError):
        pk.render(BAD_SCENES[name](), W, H)


GOOD = lambda: one(Circle(5.0, (16, 16)))  # noqa: E731

BAD_CALLS = {
    "width zero": lambda: pk.render(GOOD(), 0, H),
    "height float": lambda: pk.render(GOOD(), W, 2.5),
    "samples zero": lambda: pk.render(GOOD(), W, H, samples=0),
    "too many samples": lambda: pk.render(GOOD(), 4096, 4096, samples=16),
    "negative seed": lambda: pk.render(GOOD(), W, H, seed=-1),
    "unknown filter": lambda: pk.render(GOOD(), W, H, filter=Filter("gauss", 1.0)),
    "negative filter radius": lambda: pk.render(GOOD(), W, H, filter=Filter("tent", -1.0)),
    "background wrong size": lambda: pk.render(GOOD(), W, H, background=np.zeros((H, W + 1, 4))),
    "background nan": lambda: pk.render(GOOD(), W, H, background=(0, 0, float("nan"), 1)),
    "eval positions shape": lambda: pk.render(GOOD(), W, H, eval_positions=np.zeros((4, 3))),
    "grad without inputs": lambda: pk.render_grad(GOOD(), W, H),
    "d_image wrong shape": lambda: pk.render_grad(GOOD(), W, H, d_image=np.zeros((H, W, 3))),
    "d_image nan": lambda: pk.render_grad(GOOD(), W, H, d_image=np.full((H, W, 4), np.nan)),
    "d_image with zero filter radius": lambda: pk.render_grad(
        GOOD(), W, H, d_image=np.zeros((H, W, 4)), filter=Filter("box", 0.0)),
    "d_image in eval mode": lambda: pk.render_grad(
        GOOD(), W, H, d_image=np.zeros((H, W, 4)), eval_positions=np.zeros((2, 2))),
    "d_sdf wrong shape": lambda: pk.render_grad(GOOD(), W, H, d_sdf=np.zeros((H, W, 1))),
}


@pytest.mark.parametrize("name", sorted(BAD_CALLS))
def test_bad_call_is_refused(name):
    with pytest.raises(ValueError):
        BAD_CALLS[name]()


# --------------------------------------------------------------------------------------
# Rendering against analytic coverage.


def rect_coverage(p0, p1, w, h):
    """Exact area of each pixel covered by the axis-aligned rectangle [p0, p1]."""
    xs, ys = np.arange(w), np.arange(h)
    cx = np.clip(np.minimum(xs + 1, p1[0]) - np.maximum(xs, p0[0]), 0, 1)
    cy = np.clip(np.minimum(ys + 1, p1[1]) - np.maximum(ys, p0[1]), 0, 1)
    return cy[:, None] * cx[None, :]


@pytest.mark.parametrize("kind", ["rect", "path"])
def test_rect_coverage_matches_exact_area(kind):
    p0, p1 = (3.25, 4.5), (20.75, 11.125)
    shape = Rect(p0, p1) if kind == "rect" else Rect(p0, p1).to_path()
    img = pk.render(one(shape, fill=(0.2, 0.4, 0.6, 1.0)), W, H, samples=8)
    exact = rect_coverage(p0, p1, W, H)
    assert np.abs(img[..., 3] - exact).max() < 0.1
    assert img[..., 3].sum() == pytest.approx(exact.sum(), rel=0.01)
    # Fully covered pixels show the paint itself. (Partly covered ones average it with
    # the transparent black of the uncovered samples.)
    covered = exact == 1
    np.testing.assert_allclose(img[covered, :3], np.broadcast_to([0.2, 0.4, 0.6], (covered.sum(), 3)),
                               atol=1e-5)


def test_circle_area_with_transform_and_image_scale():
    # A radius-4 circle scaled by 2 on a 32 canvas, rendered at 64x64: radius 16 pixels.
    s = one(Circle(4.0, (4.0, 4.0)), fill=(1, 1, 1, 1),
            transform=np.array([[2.0, 0, 8], [0, 2.0, 8], [0, 0, 1]]))
    img = pk.render(s, 64, 64, samples=4)
    assert img[..., 3].sum() == pytest.approx(np.pi * 16**2, rel=0.01)


def test_linear_gradient_and_background():
    grad = LinearGradient((4.0, 0.0), (28.0, 0.0), [0.0, 1.0], [[0, 0, 0, 1], [1, 0, 0, 1]])
    s = one(Rect((-1, -1), (W + 1, H / 2)), fill=grad)
    img = pk.render(s, W, H, samples=4, background="blue")
    t = np.clip((np.arange(W) + 0.5 - 4.0) / 24.0, 0, 1)
    np.testing.assert_allclose(img[3, :, 0], t, atol=0.02)
    np.testing.assert_allclose(img[H - 3], np.broadcast_to([0, 0, 1, 1], (W, 4)), atol=1e-6)


def test_sdf_of_circle_and_eval_positions():
    s = one(Circle(8.0, (16.0, 16.0)))
    img, sdf = pk.render(s, W, H, samples=1, prefiltered=True, sdf=True)
    assert img.shape == (H, W, 4) and sdf.shape == (H, W)
    yy, xx = np.mgrid[0:H, 0:W] + 0.5
    np.testing.assert_allclose(sdf, np.hypot(xx - 16, yy - 16) - 8.0, atol=0.05)
    pos = np.array([[16.0, 16.0], [30.0, 16.0], [100.0, 16.0]])
    d = pk.render(s, W, H, eval_positions=pos)
    np.testing.assert_allclose(d, [-8.0, 6.0, 76.0], atol=1e-3)


@pytest.mark.parametrize("shapes", [[], [Circle(3.0, (5, 5))]])
def test_scene_without_groups_renders_background(shapes):
    img = pk.render(Scene(W, H, shapes, []), W, H, background=(0.5, 0.5, 0.5, 1.0))
    np.testing.assert_allclose(img, np.broadcast_to([0.5, 0.5, 0.5, 1.0], (H, W, 4)))
    assert not pk.render(Scene(W, H, shapes, []), W, H).any()


def test_background_colours_in_turn_match_background_images():
    # One colour after another, a size change between: each render matches the same colour
    # given as a whole image (solid backgrounds are built once and reused while they repeat).
    s = one(Circle(6.0, (12.0, 10.0)), fill=(1, 0, 0, 0.5))
    for w, h, colour in [(W, H, (0.2, 0.4, 0.6, 1.0)), (W, H, (0.9, 0.1, 0.0, 0.5)),
                         (W + 3, H, (0.9, 0.1, 0.0, 0.5)), (W, H, (0.2, 0.4, 0.6, 1.0))]:
        image_bg = np.broadcast_to(np.array(colour, np.float32), (h, w, 4)).copy()
        np.testing.assert_array_equal(pk.render(s, w, h, samples=2, background=colour),
                                      pk.render(s, w, h, samples=2, background=image_bg))


# --------------------------------------------------------------------------------------
# Derivatives.

ALPHA = np.zeros((H, W, 4), np.float32)
ALPHA[..., 3] = 1.0


def test_backward_returns_every_parameter_shaped_like_it():
    s = Scene(W, H)
    s.add(Circle(4.0, (8, 8), stroke_width=1.0), fill=(1, 0, 0, 1), stroke=(0, 0, 1, 1))
    s.add(Ellipse((5.0, 3.0), (20, 8)), fill=RadialGradient(
        (20, 8), (5, 3), [0.0, 0.5, 1.0], np.ones((3, 4))))
    s.add(Rect((3, 18), (12, 28)), fill=LinearGradient((3, 18), (12, 28), [0.0, 1.0],
                                                        [[1, 0, 0, 1], [0, 1, 0, 1]]))
    s.add(Path(np.array([[16, 16], [28, 18], [28, 28], [18, 30], [16, 22]], float),
               [0, 1, 0], thickness=[1.0, 2.0, 1.0, 2.0, 1.0], is_closed=False),
          stroke=(0, 0, 0, 1), transform=[[1, 0.1, 0], [0, 1, 0], [0, 0, 1]])
    bg = np.full((H, W, 4), 0.5)
    g = pk.render_grad(s, W, H, d_image=np.ones((H, W, 4)), samples=2, background=bg)
    expect = {
        ("shapes", 0, "radius"): (), ("shapes", 0, "center"): (2,),
        ("shapes", 0, "stroke_width"): (), ("shapes", 1, "radius"): (2,),
        ("shapes", 2, "p_min"): (2,), ("shapes", 2, "p_max"): (2,),
        ("shapes", 3, "points"): (5, 2), ("shapes", 3, "thickness"): (5,),
        ("groups", 0, "fill", "color"): (4,), ("groups", 0, "stroke", "color"): (4,),
        ("groups", 1, "fill", "center"): (2,), ("groups", 1, "fill", "radius"): (2,),
        ("groups", 1, "fill", "offsets"): (3,), ("groups", 1, "fill", "colors"): (3, 4),
        ("groups", 2, "fill", "begin"): (2,), ("groups", 2, "fill", "end"): (2,),
        ("groups", 3, "transform"): (3, 3),
    }
    got = dict(g.items())
    for key, shape in expect.items():
        assert np.shape(got[key]) == shape, key
        assert np.all(np.isfinite(got[key])), key
    assert g.groups[3]["fill"] is None
    assert g.background.shape == (H, W, 4) and g.translation.shape == (H, W, 2)
    assert np.isfinite(g.filter_radius)
    # every parameter of the scene has a derivative under the same key
    assert {k for k, _ in s.parameter_items()} <= set(got)


def test_color_derivative_matches_finite_difference():
    # Colour enters the image linearly, so the derivative is exact.
    weights = np.random.default_rng(1).uniform(size=(H, W, 4)).astype(np.float32)
    s = one(triangle(), fill=(0.3, 0.6, 0.2, 0.7))
    g = pk.render_grad(s, W, H, d_image=weights, samples=2, background="white")
    h = 1e-2
    fd = []
    for c in range(4):
        col = np.array([0.3, 0.6, 0.2, 0.7])
        col[c] += h
        up = pk.render(one(triangle(), fill=col), W, H, samples=2, background="white")
        col[c] -= 2 * h
        dn = pk.render(one(triangle(), fill=col), W, H, samples=2, background="white")
        fd.append(np.sum((up - dn) * weights) / (2 * h))
    np.testing.assert_allclose(g.groups[0]["fill"]["color"], fd, rtol=2e-3, atol=1e-3)


def test_boundary_derivatives_match_analytic_and_finite_difference():
    # d(area)/d(radius) = circumference.
    r = 7.5
    g = pk.render_grad(one(Circle(r, (15.3, 16.1))), W, H, d_image=ALPHA, samples=4)
    assert float(g.shapes[0]["radius"]) == pytest.approx(2 * np.pi * r, rel=0.05)
    assert np.abs(g.shapes[0]["center"]).max() < 0.05 * 2 * np.pi * r

    # A path vertex against a central difference of a weighted coverage.
    ramp = np.zeros((H, W, 4), np.float32)
    ramp[..., 3] = np.linspace(0.0, 2.0, W)[None, :] + np.linspace(0.0, 1.0, H)[:, None]
    g = pk.render_grad(one(triangle()), W, H, d_image=ramp, samples=8, seed=3)
    h = 0.25
    for axis in (0, 1):
        vals = []
        for sign in (1, -1):
            tri = triangle()
            tri.points[1, axis] += sign * h
            vals.append(np.sum(pk.render(one(tri), W, H, samples=8, seed=3) * ramp))
        fd = (vals[0] - vals[1]) / (2 * h)
        assert g.shapes[0]["points"][1, axis] == pytest.approx(fd, rel=0.1, abs=0.5)


def test_background_derivative_is_uncovered_area():
    s = one(Rect((4, 4), (20, 12)))
    g = pk.render_grad(s, W, H, d_image=ALPHA, samples=4, background=(0, 0, 0, 0.5))
    assert g.background.shape == (4,)
    assert float(g.background[3]) == pytest.approx(W * H - 16 * 8, rel=0.01)


def test_repeated_backward_calls_do_not_accumulate():
    s = one(Circle(6.0, (16, 16)))
    a = pk.render_grad(s, W, H, d_image=ALPHA, samples=2, seed=5)
    b = pk.render_grad(s, W, H, d_image=ALPHA, samples=2, seed=5)
    np.testing.assert_allclose(a.shapes[0]["radius"], b.shapes[0]["radius"], rtol=1e-4)
    np.testing.assert_allclose(a.groups[0]["fill"]["color"], b.groups[0]["fill"]["color"],
                               rtol=1e-4)


def test_stroke_width_derivative_is_full_width():
    # A stroked circle's ring has area 2*pi*r*w; d/dw = 2*pi*r for the full width w.
    s = one(Circle(8.0, (16, 16), stroke_width=2.0), fill=None, stroke=(1, 1, 1, 1))
    img = pk.render(s, W, H, samples=4)
    assert img[..., 3].sum() == pytest.approx(2 * np.pi * 8 * 2, rel=0.02)
    g = pk.render_grad(s, W, H, d_image=ALPHA, samples=4)
    assert float(g.shapes[0]["stroke_width"]) == pytest.approx(2 * np.pi * 8, rel=0.1)


def test_get_parameter_leaves_the_stored_value_as_it_is():
    fill, stroke = (1.0, 0.5, 0.0, 1.0), np.array([0.0, 0.0, 1.0])
    s = one(Circle(4.0, (10, 10), stroke_width=1.0), fill=fill, stroke=stroke)
    assert s.get_parameter(("groups", 0, "fill", "color")) is fill
    assert s.get_parameter(("groups", 0, "stroke", "color")) is stroke
    assert s.groups[0].fill is fill and s.groups[0].stroke is stroke
    s.set_parameter(("groups", 0, "fill", "color"), (0.0, 1.0, 0.0, 1.0))
    assert s.groups[0].fill == (0.0, 1.0, 0.0, 1.0)
    gradient = LinearGradient((0, 0), (1, 0), [0.0, 1.0], np.ones((2, 4)))
    s.groups[0].fill = gradient
    s.set_parameter(("groups", 0, "fill", "end"), (5.0, 0.0))
    assert s.groups[0].fill is gradient and gradient.end == (5.0, 0.0)
    with pytest.raises(KeyError, match="no stroke paint"):
        one(Circle(4.0, (10, 10))).get_parameter(("groups", 0, "stroke", "color"))
