"""Boundary derivatives against central finite differences.

For L = sum(W * image) with a fixed random weight image W passed as d_render_image,
the shape, stroke, transform and translation derivatives that render accumulates
come only from the boundary pass (the paints are constant). Each case compares them
with (L(x + h) - L(x - h)) / 2h from forward renders at many samples per pixel and one
fixed seed, so both renders share their sample positions. The boundary estimate is
averaged over several seeds and its standard error enters the tolerance.

W is a random smooth field (a few random plane waves per channel): a per-pixel white
noise W would make the boundary integral a sum of random signs and bury it in noise.
"""
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, fptr, render

FD_SAMPLES = 16  # per pixel and axis, forward renders
GRAD_SAMPLES = 4  # per pixel and axis, backward renders
NUM_SEEDS = 8


def weight_image(width, height, seed=1):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width]
    xx, yy = xx / width, yy / height
    w = np.zeros((height, width, 4))
    for c in range(4):
        for _ in range(3):
            fx, fy, ph = rng.uniform(0.5, 2.5), rng.uniform(0.5, 2.5), rng.uniform(0, 2 * np.pi)
            w[..., c] += rng.uniform(-1, 1) * np.cos(2 * np.pi * (fx * xx + fy * yy) + ph)
    return w.astype(np.float32)


# ---- reading derivatives back ------------------------------------------------------


def d_circle(scene, i):
    d = scene.get_d_shape(i)
    c = d.as_circle()
    return [c.radius, c.center.x, c.center.y, d.stroke_width]


def d_ellipse(scene, i):
    d = scene.get_d_shape(i)
    e = d.as_ellipse()
    return [e.radius.x, e.radius.y, e.center.x, e.center.y, d.stroke_width]


def d_rect(scene, i):
    d = scene.get_d_shape(i)
    r = d.as_rect()
    return [r.p_min.x, r.p_min.y, r.p_max.x, r.p_max.y, d.stroke_width]


def d_path(scene, i):
    d = scene.get_d_shape(i)
    p = d.as_path()
    pts = np.zeros(2 * p.num_points, np.float32)
    th = np.zeros(p.num_points, np.float32)
    p.copy_to(fptr(pts), fptr(th))
    return list(pts) + (list(th) if p.has_thickness() else []) + [d.stroke_width]


def d_affine(scene, g):
    m = np.zeros(9, np.float32)
    scene.get_d_shape_group(g).copy_to(fptr(m))
    return list(m[:6])


# ---- the cases ----------------------------------------------------------------------

RED = (0.9, 0.2, 0.1, 1.0)
GREEN = (0.1, 0.7, 0.3, 1.0)
HALF_BLUE = (0.2, 0.3, 0.9, 0.5)
HALF_GREEN = (0.1, 0.8, 0.3, 0.6)


def affine(a, b, c, d, e, f):
    return np.array([[a, b, c], [d, e, f], [0, 0, 1]], np.float64)


ROTATE = affine(np.cos(0.5), -np.sin(0.5), 15, np.sin(0.5), np.cos(0.5), -2)  # about the canvas middle
SCALE = affine(1.6, 0, 2, 0, 0.7, 6)  # non-uniform
SHEAR = affine(1.1, 0.4, -3, -0.2, 0.9, 4)


@dataclass
class Case:
    id: str
    build: Callable  # (builder, x) -> None
    x0: Sequence[float]
    read: Callable  # scene -> derivative vector, same order as x
    check: Optional[Sequence[int]] = None  # components to compare (default all)
    canvas: tuple = (32, 32)
    image: tuple = (32, 32)
    h: float = 0.3
    filter: tuple = (pm.FilterType.box, 0.5)
    fd_samples: int = FD_SAMPLES
    marks: list = field(default_factory=list)


def circle_case(id, fill, stroke, transform=None, x0=(8.0, 15.3, 16.1, 2.0), **kw):
    def build(b, x):
        s = b.circle(x[0], (x[1], x[2]), stroke_width=x[3])
        b.group([s], fill=fill, stroke=stroke, transform=transform)

    check = kw.pop("check", [0, 1, 2, 3] if stroke is not None else [0, 1, 2])
    return Case(id, build, x0, lambda sc: d_circle(sc, 0), check, **kw)


def ellipse_case(id, fill, stroke, transform=None, x0=(9.0, 5.5, 15.7, 16.2, 1.5), **kw):
    def build(b, x):
        s = b.ellipse((x[0], x[1]), (x[2], x[3]), stroke_width=x[4])
        b.group([s], fill=fill, stroke=stroke, transform=transform)

    check = [0, 1, 2, 3, 4] if stroke is not None else [0, 1, 2, 3]
    return Case(id, build, x0, lambda sc: d_ellipse(sc, 0), check, **kw)


def rect_case(id, fill, stroke, transform=None, x0=(7.2, 9.1, 23.4, 21.7, 1.8), style=None, **kw):
    def build(b, x):
        s = b.rect((x[0], x[1]), (x[2], x[3]), stroke_width=x[4])
        b.group([s], fill=fill, stroke=stroke, transform=transform, **(style or {}))

    check = kw.pop("check", [0, 1, 2, 3, 4] if stroke is not None else [0, 1, 2, 3])
    return Case(id, build, x0, lambda sc: d_rect(sc, 0), check, **kw)


def path_case(id, points, kinds, closed, fill, stroke, thickness=None, stroke_width=1.5, transform=None,
              use_distance_approx=False, style=None, **kw):
    """style: the group's stroke_cap / stroke_join / miter_limit (round when absent)."""
    points = np.asarray(points, float)
    n = len(points)
    th = None if thickness is None else np.asarray(thickness, float)
    x0 = list(points.reshape(-1)) + ([] if th is None else list(th)) + [stroke_width]

    def build(b, x):
        pts = np.asarray(x[: 2 * n]).reshape(n, 2)
        thick = None if th is None else np.asarray(x[2 * n : 3 * n])
        s = b.path(pts, kinds, closed=closed, thickness=thick, stroke_width=x[-1],
                   use_distance_approx=use_distance_approx)
        b.group([s], fill=fill, stroke=stroke, transform=transform, **(style or {}))

    check = list(range(len(x0) if stroke is not None else 2 * n))
    if stroke is not None and th is not None and not use_distance_approx:
        check.remove(len(x0) - 1)  # the shape's stroke width is unused with a thickness array
    return Case(id, build, x0, lambda sc: d_path(sc, 0), check, **kw)


def transform_case(id, shape, base, fill=RED, stroke=None, **kw):
    """The six affine entries of the group transform as the parameters."""

    def build(b, x):
        m = np.array([[x[0], x[1], x[2]], [x[3], x[4], x[5]], [0, 0, 1]])
        shape(b)
        b.group([0], fill=fill, stroke=stroke, transform=m)

    # A matrix entry moves the boundary by up to |shape coordinate| times its step, so
    # the step is small and the finite difference needs more samples to stay smooth.
    return Case(id, build, list(base[:2].reshape(-1)), lambda sc: d_affine(sc, 0), h=0.05, fd_samples=24, **kw)


def occluded_case(id, top_fill):
    """A circle under a later group's rectangle that covers part of it."""

    def build(b, x):
        s = b.circle(x[0], (x[1], x[2]), stroke_width=x[3])
        r = b.rect((16.5, 4.0), (30.0, 28.0))
        b.group([s], fill=RED, stroke=GREEN)
        b.group([r], fill=top_fill)

    return Case(id, build, (8.0, 15.3, 16.1, 2.0), lambda sc: d_circle(sc, 0), [0, 1, 2, 3])


def point_path_case(id, closed, num_points=3):
    """A stroked path whose points all coincide: parameters are the common point and
    the stroke width. Moving one of the coinciding points alone is not differentiable
    (the disc stretches into a capsule on one side only), so the derivatives compared
    are the sums over the points, the derivative of moving them together."""

    def build(b, x):
        s = b.path(np.tile([x[0], x[1]], (num_points, 1)), [0] * (num_points - (0 if closed else 1)),
                   closed=closed, stroke_width=x[2])
        b.group([s], stroke=GREEN)

    def read(sc):
        d = d_path(sc, 0)
        pts = np.reshape(d[: 2 * num_points], (num_points, 2))
        return list(pts.sum(0)) + [d[-1]]

    return Case(id, build, (15.6, 16.3, 3.0), read)


def point_rect_case(id):
    """A stroked rectangle with p_min = p_max, as point_path_case: the common corner and
    the stroke width (moving one corner alone would invert the rectangle)."""

    def build(b, x):
        s = b.rect((x[0], x[1]), (x[0], x[1]), stroke_width=x[2])
        b.group([s], stroke=GREEN)

    def read(sc):
        d = d_rect(sc, 0)
        return [d[0] + d[2], d[1] + d[3], d[4]]

    return Case(id, build, (15.6, 16.3, 3.0), read)


STAR = [[16, 4], [19.5, 12.5], [28, 13], [21.5, 19], [24, 28], [16, 23], [8, 28], [10.5, 19], [4, 13], [12.5, 12.5]]
QUAD_OPEN = [[5, 24], [12, 2], [18, 22], [26, 4], [28, 26]]
CUBIC_OPEN = [[4, 20], [10, 2], [20, 30], [28, 10]]
MIXED_CLOSED = [[6, 8], [16, 1], [26, 8], [30, 20], [18, 34], [6, 24]]
ZIGZAG = [[4, 26], [10, 6], [17, 20], [24, 5], [29, 24]]  # miter ratios 2.7, 2.3, 2.9
RAISED_BLOB = [[5, 18], [11, 8], [17, 8], [23, 18], [17, 28], [11, 28]]  # the quadratics (5,18) (14,3) (23,18) (14,33)

CASES = [
    circle_case("circle-fill", RED, None),
    circle_case("circle-stroke", None, GREEN),
    circle_case("circle-fill-stroke-translucent", HALF_BLUE, HALF_GREEN),
    circle_case("circle-stroke-rotate", RED, GREEN, transform=ROTATE),
    circle_case("circle-stroke-scale", RED, GREEN, transform=SCALE, x0=(6.0, 9.0, 13.0, 1.5)),
    ellipse_case("ellipse-fill", RED, None),
    ellipse_case("ellipse-fill-stroke", RED, GREEN),
    ellipse_case("ellipse-stroke-shear", None, HALF_GREEN, transform=SHEAR, x0=(8.0, 5.0, 14.0, 13.0, 1.5)),
    rect_case("rect-fill", RED, None),
    rect_case("rect-stroke", None, GREEN),
    rect_case("rect-fill-stroke-rotate", RED, HALF_GREEN, transform=ROTATE),
    rect_case("rect-stroke-scale", HALF_BLUE, GREEN, transform=SCALE, x0=(3.2, 5.1, 14.4, 27.7, 1.5)),
    path_case("polygon-fill", STAR, [0] * 10, True, RED, None),
    path_case("polygon-stroke", STAR, [0] * 10, True, None, GREEN, stroke_width=1.2),
    path_case("polygon-fill-stroke-rotate", STAR, [0] * 10, True, HALF_BLUE, GREEN, transform=ROTATE),
    path_case("quadratic-open-stroke", QUAD_OPEN, [1, 1], False, None, GREEN),
    path_case("cubic-open-thickness", CUBIC_OPEN, [2], False, None, GREEN, thickness=[1.0, 2.5, 1.5, 2.0]),
    path_case("cubic-open-thickness-scale", CUBIC_OPEN, [2], False, None, GREEN, thickness=[1.0, 2.5, 1.5, 2.0],
              transform=affine(0.8, 0, 3, 0.1, 0.9, 1)),
    path_case("mixed-closed-fill-stroke", MIXED_CLOSED, [1, 2, 0], True, RED, HALF_GREEN, stroke_width=1.3),
    path_case("line-thickness-open", [[4, 6], [27, 25]], [0], False, None, GREEN, thickness=[1.0, 3.0]),
    transform_case("transform-circle", lambda b: b.circle(7.0, (4.0, 3.0), stroke_width=1.5),
                   affine(1.2, -0.5, 15, 0.4, 0.9, 14), stroke=GREEN),
    transform_case("transform-rect", lambda b: b.rect((-6.0, -4.0), (7.0, 5.0), stroke_width=1.0),
                   affine(0.9, 0.5, 16, -0.4, 1.1, 15), fill=HALF_BLUE, stroke=GREEN),
    occluded_case("occluded-opaque", (0.3, 0.3, 0.8, 1.0)),
    occluded_case("occluded-translucent", (0.3, 0.3, 0.8, 0.4)),
    circle_case("canvas-48x40-image-32", RED, GREEN, canvas=(48, 40), x0=(11.0, 22.3, 19.1, 2.5)),
    rect_case("canvas-24x40-image-32-rotate", RED, GREEN, transform=affine(0.9, -0.4, 8, 0.4, 0.9, 6),
              canvas=(24, 40), x0=(2.0, 3.0, 14.0, 22.0, 1.2)),
    # Boundaries leaving the image: only the part inside it counts, also within the
    # last pixel before the left or top border.
    circle_case("circle-across-left-top-border", RED, GREEN, x0=(8.0, 3.3, 2.6, 1.5)),
    circle_case("circle-across-border-tent", RED, GREEN, x0=(8.0, 3.3, 2.6, 1.5), filter=(pm.FilterType.tent, 1.5)),
    # An edge just left of the image: no pixel sample sees it, so it has no derivative.
    rect_case("rect-edge-left-of-image-tent", RED, None, x0=(-0.5, 4.0, 20.0, 28.0, 0.0), check=[0, 1, 2],
              filter=(pm.FilterType.tent, 1.5)),
    rect_case("rect-hann-filter", RED, HALF_GREEN, transform=ROTATE, filter=(pm.FilterType.hann, 1.2)),
    # Degenerate but valid: a zero-length segment and coincident control points, a
    # rectangle of zero height (stroked: a bar with round ends).
    path_case("zero-length-segment", [[6, 6], [6, 6], [26, 8], [20, 26]], [0, 0, 0, 0], True, RED, GREEN),
    path_case("coincident-controls", [[5, 16], [5, 16], [27, 16], [27, 16], [16, 28]], [2, 0, 0], True, RED, GREEN),
    rect_case("rect-zero-height-stroke", None, GREEN, x0=(6.0, 15.0, 25.0, 15.0, 2.0), check=[0, 2, 4]),
    # Curves whose closest-point polynomial drops degree: a straight cubic with its
    # control points at the thirds, two degree-raised quadratics, a quadratic whose
    # control point is the chord's midpoint.
    path_case("straight-cubic-stroke", [[4, 6], [11, 12], [18, 18], [25, 24]], [2], False, None, GREEN),
    path_case("raised-quadratics-fill-stroke", RAISED_BLOB, [2, 2], True, RED, HALF_GREEN, stroke_width=1.2),
    path_case("quadratic-chord-midpoint-stroke", [[5, 24], [16, 15], [27, 6]], [1], False, None, GREEN),
    # Strokes of zero outline length, drawn as a disc of the stroke radius.
    # (Not the radius: a negative one makes the scene's total outline length negative.)
    circle_case("circle-radius-zero-stroke", RED, GREEN, x0=(0.0, 15.3, 16.1, 3.5), check=[1, 2, 3]),
    point_path_case("coincident-points-stroke", closed=False),
    point_path_case("coincident-points-closed-stroke", closed=True),
    point_rect_case("rect-zero-size-stroke"),
    # Under the approximate distance quadratics are stroked with stroke_width, while the
    # line after them follows its thickness; the disc where they meet takes the larger.
    # The quadratics are gentle: the approximate closest point (and so the covered band)
    # drifts from the exact one on strongly bent curves.
    path_case("quadratic-approx-thickness", [[4, 22], [10, 15], [16, 13], [22, 11], [27, 5], [14, 4]], [1, 1, 0],
              False, None, GREEN, thickness=[1.0, 2.0, 1.5, 1.4, 1.2, 2.0], use_distance_approx=True),
    # Caps and joins: butt and square cap ends and sides, bevel cuts, miter sides; the
    # limit 2.5 bevels the zigzag's first and last turn and miters the middle one.
    path_case("polyline-butt-miter-limit", ZIGZAG, [0] * 4, False, None, GREEN,
              style=dict(stroke_cap="butt", stroke_join="miter", miter_limit=2.5)),
    path_case("polygon-miter-stroke", STAR, [0] * 10, True, None, GREEN, stroke_width=1.2,
              style=dict(stroke_join="miter")),
    path_case("polygon-bevel-fill-stroke-rotate", STAR, [0] * 10, True, HALF_BLUE, GREEN, transform=ROTATE,
              style=dict(stroke_join="bevel")),
    path_case("quadratic-square-miter", QUAD_OPEN, [1, 1], False, None, GREEN,
              style=dict(stroke_cap="square", stroke_join="miter")),
    path_case("cubic-thickness-square-scale", CUBIC_OPEN, [2], False, None, GREEN, thickness=[1.0, 2.5, 1.5, 2.0],
              transform=affine(0.8, 0, 3, 0.1, 0.9, 1), style=dict(stroke_cap="square")),
    path_case("line-thickness-butt", [[4, 6], [27, 25]], [0], False, None, GREEN, thickness=[1.0, 3.0],
              style=dict(stroke_cap="butt")),
    rect_case("rect-miter-stroke-rotate", None, GREEN, transform=ROTATE, style=dict(stroke_join="miter")),
    # Every stroke edge stays 0.3 (the step) away from pixel borders.
    rect_case("rect-bevel-fill-stroke", HALF_BLUE, GREEN, x0=(7.5, 9.4, 23.6, 21.5, 2.0),
              style=dict(stroke_join="bevel")),
    path_case("mixed-closed-miter-fill-stroke-scale", MIXED_CLOSED, [1, 2, 0], True, RED, HALF_GREEN,
              stroke_width=1.3, transform=SCALE, style=dict(stroke_join="miter")),
]


def loss(case, x, weights, num_samples, seed):
    b = SceneBuilder(*case.canvas)
    case.build(b, x)
    out = render(b.build(*case.filter), case.image[0], case.image[1], num_samples, num_samples, seed)
    return float((out["image"].astype(np.float64) * weights).sum())


def boundary_gradient(case, x, weights):
    grads = []
    for s in range(NUM_SEEDS):
        b = SceneBuilder(*case.canvas)
        case.build(b, x)
        scene = b.build(*case.filter)
        render(scene, case.image[0], case.image[1], GRAD_SAMPLES, GRAD_SAMPLES, 1000 + s, image=False, d_image=weights)
        grads.append(case.read(scene))
    grads = np.asarray(grads, np.float64)
    return grads.mean(0), grads.std(0, ddof=1) / np.sqrt(NUM_SEEDS)


def finite_difference(case, x, weights, i):
    e = np.zeros(len(x))
    e[i] = case.h
    up = loss(case, x + e, weights, case.fd_samples, 7)
    down = loss(case, x - e, weights, case.fd_samples, 7)
    return (up - down) / (2 * case.h)


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id, marks=c.marks) for c in CASES])
def test_boundary_derivative_matches_finite_difference(case):
    x = np.asarray(case.x0, np.float64)
    weights = weight_image(*case.image)
    grad, stderr = boundary_gradient(case, x, weights)
    check = case.check if case.check is not None else range(len(x))
    fd = np.array([finite_difference(case, x, weights, i) for i in check])
    got, se = grad[list(check)], stderr[list(check)]
    scale = np.abs(fd).max()
    tol = 5 * se + 0.04 * np.abs(fd) + 0.02 * scale
    assert np.all(np.abs(got - fd) <= tol), (
        f"\n index {list(check)}\n grad {np.round(got, 3)}\n fd   {np.round(fd, 3)}\n se   {np.round(se, 3)}"
    )


def test_translation_derivative_matches_shifting_the_scene():
    """Summed over pixels, d_translation is the derivative of L with respect to moving
    every group by a common canvas offset (the paints are constant, so only the
    boundaries contribute)."""
    weights = weight_image(32, 32)

    def build(b, x):
        c = b.circle(7.0, (12.0, 14.0), stroke_width=1.5)
        r = b.rect((-5.0, -3.0), (6.0, 4.0), stroke_width=1.0)
        b.group([c], fill=RED, stroke=GREEN, transform=affine(1, 0, x[0], 0, 1, x[1]))
        b.group([r], fill=HALF_BLUE, stroke=HALF_GREEN, transform=ROTATE @ affine(1, 0, x[0] + 5, 0, 1, x[1] + 8))

    case = Case("translation", build, (0.0, 0.0), read=None)
    x = np.zeros(2)
    fd = np.array([finite_difference(case, x, weights, i) for i in range(2)])
    total = []
    for s in range(NUM_SEEDS):
        b = SceneBuilder(32, 32)
        build(b, x)
        out = render(b.build(), 32, 32, GRAD_SAMPLES, GRAD_SAMPLES, 1000 + s, image=False, d_image=weights,
                     d_translation=True)
        total.append(out["d_translation"].astype(np.float64).sum(axis=(0, 1)))
    got, se = np.mean(total, 0), np.std(total, 0, ddof=1) / np.sqrt(NUM_SEEDS)
    assert np.all(np.abs(got - fd) <= 5 * se + 0.04 * np.abs(fd) + 0.02 * np.abs(fd).max()), (got, fd, se)


def test_hidden_and_ungrouped_shapes_get_no_boundary_derivative():
    """A circle entirely under an opaque later rectangle shows nowhere, and a shape that
    no group lists is never sampled: neither may receive a derivative."""
    weights = weight_image(32, 32)
    b = SceneBuilder(32, 32)
    hidden = b.circle(6.0, (16.0, 16.0), stroke_width=1.0)
    cover = b.rect((4.0, 4.0), (28.0, 28.0))
    b.ellipse((3.0, 2.0), (5.0, 5.0))  # in no group
    b.group([hidden], fill=RED, stroke=GREEN)
    b.group([cover], fill=(0.3, 0.3, 0.8, 1.0))
    scene = b.build()
    render(scene, 32, 32, 4, 4, 3, image=False, d_image=weights)
    assert d_circle(scene, hidden) == [0.0, 0.0, 0.0, 0.0]
    assert d_ellipse(scene, 2) == [0.0] * 5
    assert np.any(np.array(d_rect(scene, cover)) != 0)
