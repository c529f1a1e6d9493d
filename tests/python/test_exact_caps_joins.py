"""Stroke caps and joins under exact coverage: areas against closed forms, the image
against the sampled renderer at a high sample count (which takes its caps and joins
from the end tangents of the curves), and every shape derivative against central
differences of the same exact render."""
import math

import numpy as np
import pytest

import pelmorakit as pk
from test_exact_coverage import H, W, check_derivatives

RED = (1.0, 0.0, 0.0, 1.0)
GREY = (0.2, 0.3, 0.4, 1.0)


def stroked(shape, transform=None, **style):
    return pk.Scene(W, H, [shape], [pk.ShapeGroup([0], stroke=RED, transform=transform, **style)])


def exact_area(scene, scale=1):
    return float(pk.render(scene, scale * W, scale * H, coverage="exact")[..., 3].astype(np.float64).sum())


def line(width):
    return pk.Path(np.array([[7.3, 9.1], [31.2, 20.6]]), [0], is_closed=False, stroke_width=width)


def ell(width):
    return pk.Path(np.array([[6.2, 6.4], [30.1, 6.4], [30.1, 25.7]]), [0, 0], is_closed=False, stroke_width=width)


def turn(width, degrees):
    """Two legs of 18 and 16 px meeting at (22.1, 12.3), turning by `degrees`."""
    a = math.radians(degrees)
    p = np.array([[4.1, 12.3], [22.1, 12.3], [22.1 + 16 * math.cos(a), 12.3 + 16 * math.sin(a)]])
    return pk.Path(p, [0, 0], is_closed=False, stroke_width=width)


def turn_area(width, degrees, join):
    """Butt-capped `turn`: both bands, less their overlap inside the turn, plus the join
    piece on the outer side."""
    r, th = width / 2, math.radians(degrees)
    overlap = r * r * math.tan(th / 2)
    piece = {"bevel": 0.5 * r * r * math.sin(th), "miter": r * r * math.tan(th / 2)}[join]
    return (18 + 16) * width - overlap + piece


LEN = math.hypot(23.9, 11.5)
RECT = pk.Rect(np.array([6.3, 5.6]), np.array([31.1, 24.9]), stroke_width=4.0)
RECT_FULL = (24.8 + 4) * (19.3 + 4) - (24.8 - 4) * (19.3 - 4)


@pytest.mark.parametrize("name, scene, area", [
    ("butt line", stroked(line(6.0), stroke_cap="butt"), 6.0 * LEN),
    ("square line", stroked(line(6.0), stroke_cap="square"), 6.0 * (LEN + 6.0)),
    ("miter right angle", stroked(ell(4.0), stroke_cap="butt", stroke_join="miter"), 4.0 * (23.9 + 19.3)),
    ("bevel right angle", stroked(ell(4.0), stroke_cap="butt", stroke_join="bevel"), 4.0 * (23.9 + 19.3) - 2.0),
    ("miter past its limit", stroked(ell(4.0), stroke_cap="butt", stroke_join="miter", miter_limit=1.41),
     4.0 * (23.9 + 19.3) - 2.0),
    ("miter within its limit", stroked(ell(4.0), stroke_cap="butt", stroke_join="miter", miter_limit=1.42),
     4.0 * (23.9 + 19.3)),
    ("150 degree miter", stroked(turn(3.0, 150), stroke_cap="butt", stroke_join="miter"), turn_area(3.0, 150, "miter")),
    ("150 degree miter beyond 3.8", stroked(turn(3.0, 150), stroke_cap="butt", stroke_join="miter", miter_limit=3.8),
     turn_area(3.0, 150, "bevel")),
    ("60 degree bevel", stroked(turn(5.0, 60), stroke_cap="butt", stroke_join="bevel"), turn_area(5.0, 60, "bevel")),
    ("rect miter", stroked(RECT, stroke_join="miter"), RECT_FULL),
    ("rect bevel", stroked(RECT, stroke_join="bevel"), RECT_FULL - 4 * 2.0),
    ("rect miter past its limit", stroked(RECT, stroke_join="miter", miter_limit=1.41), RECT_FULL - 4 * 2.0),
    ("closed square frame, miter, square caps unused",
     stroked(pk.Path(np.array([[8.2, 6.1], [30.2, 6.1], [30.2, 26.1], [8.2, 26.1]]), [0] * 4, stroke_width=3.0),
             stroke_join="miter", stroke_cap="square"), 25.0 * 23.0 - 19.0 * 17.0),
])
def test_area_matches_closed_form(name, scene, area):
    assert exact_area(scene) == pytest.approx(area, rel=1.5e-4), name


def test_caps_under_a_scale_at_twice_the_canvas():
    """Under the group's stretch (determinant 1.2) the butt line is a parallelogram and
    each square cap the image of a 1 x 2 rectangle; the image is at twice the canvas."""
    scale = np.diag([1.2, 1.0, 1.0])
    butt = exact_area(stroked(line(2.0), stroke_cap="butt", transform=scale), scale=2)
    square = exact_area(stroked(line(2.0), stroke_cap="square", transform=scale), scale=2)
    assert butt == pytest.approx(4 * 1.2 * 2.0 * LEN, rel=1.5e-4)
    assert square - butt == pytest.approx(4 * 1.2 * 2 * 2.0, rel=1e-3)


def test_curve_ends_differ_from_round_by_the_cap_pieces():
    """A cubic arch: a square cap adds 2 r^2 at each end over the butt one, the round
    pieces pi r^2 between them (round arcs keep their area to about 2e-3)."""
    c = pk.Path(np.array([[5.2, 28.1], [9.3, 2.2], [31.1, 3.5], [34.7, 27.9]]), [2], is_closed=False, stroke_width=3.0)
    butt, square, round_ = (exact_area(stroked(c, stroke_cap=k)) for k in ("butt", "square", "round"))
    assert square - butt == pytest.approx(4 * 1.5 ** 2, rel=1e-3)
    assert round_ - butt == pytest.approx(math.pi * 1.5 ** 2, rel=5e-3)


CUBIC = np.array([[5.2, 6.1], [20.3, 2.2], [36.1, 12.5], [30.2, 28.74], [18.4, 20.3], [8.5, 27.7]])
ZIGZAG = np.array([[4.3, 24.1], [11.2, 6.3], [18.7, 24.6], [26.1, 7.2], [34.8, 22.9]])
STAR = np.stack([20.1 + np.array([12.3, 5.1] * 5) * np.cos(np.arange(10) * np.pi / 5 + 0.3),
                 16.2 + np.array([12.3, 5.1] * 5) * np.sin(np.arange(10) * np.pi / 5 + 0.3)], axis=1)
CURVES = np.array([[5.3, 25.2], [7.1, 9.2], [17.7, 5.3], [20.43, 17.26], [27.6, 8.1], [35.2, 11.4], [33.9, 27.3]])
SHEAR = np.array([[0.9, 0.3, 2.0], [-0.2, 1.1, 1.5], [0, 0, 1]])


def scene_of(shapes, **style):
    s = pk.Scene(W, H, shapes, [pk.ShapeGroup(list(range(len(shapes))), stroke=(0.1, 0.7, 0.2, 0.9), **style)])
    return s


# The largest pixel difference allowed against the sampled image. Where a curve meets a
# sharp knot, the inner side of the turn passes through the centre line (its flattened
# last piece is too short for the offset lines' crossing), and the pixel there takes the
# clamped mean winding, as with round joins.
STYLED = [
    ("cubic, square caps, miter", lambda: scene_of([pk.Path(CUBIC, [2, 0, 0], is_closed=False, stroke_width=2.6)],
                                                    stroke_cap="square", stroke_join="miter", transform=SHEAR), 0.02),
    ("arch, wide butt caps across its end tangents", lambda: scene_of(
        [pk.Path(np.array([[5.2, 26.3], [5.6, 4.9], [34.1, 5.2], [34.7, 26.1]]), [2], is_closed=False,
                 stroke_width=8.0)], stroke_cap="butt"), 0.02),
    # The cubic's first control lies just behind its start: its true start normal would
    # twist the first chord's quadrilateral (a hole of winding 0 inside the stroke, a
    # difference of 1 here), and a join between chords would put a miter where the
    # reversal is flat (0.36). The hook, finer than the flattening, sweeps round from the
    # true normal to the chord's.
    ("hooked cubic after a line, miter", lambda: scene_of(
        [pk.Path(np.array([[4.0, 3.5], [10.0, 3.5], [9.975, 3.5], [10.1755, 3.578], [10.3125, 3.7188], [10.5, 8.0]]),
                 [0, 2, 0], is_closed=False, stroke_width=2.0)], stroke_cap="butt", stroke_join="miter",
        transform=np.diag([3.0, 3.0, 1.0])), 0.2),
    ("zigzag with thickness, butt, miter limit splitting", lambda: scene_of(
        [pk.Path(ZIGZAG, [0] * 4, is_closed=False, thickness=np.array([1.3, 2.1, 1.6, 2.4, 1.1]))],
        stroke_cap="butt", stroke_join="miter", miter_limit=2.6), 0.01),
    ("star, bevel", lambda: scene_of([pk.Path(STAR, [0] * 10, stroke_width=2.2)], stroke_join="bevel"), 0.01),
    ("quadratic and cubic knots, butt, miter", lambda: scene_of(
        [pk.Path(CURVES, [1, 0, 2], is_closed=False, stroke_width=3.3)], stroke_cap="butt", stroke_join="miter"), 0.06),
    ("rotated rect, miter", lambda: scene_of([pk.Rect(np.array([9.3, 8.6]), np.array([28.1, 21.9]), stroke_width=3.1)],
                                             stroke_join="miter",
                                             transform=np.array([[0.95, -0.31, 6.0], [0.31, 0.95, -4.0], [0, 0, 1]])),
     0.01),
]


@pytest.mark.parametrize("name, make, worst", STYLED)
def test_matches_sampled_renderer_at_high_sample_count(name, make, worst):
    scene = make()
    exact = pk.render(scene, W, H, coverage="exact", background=GREY).astype(np.float64)
    sampled = pk.render(scene, W, H, samples=64, background=GREY)
    diff = np.abs(exact - sampled)
    assert diff.mean() < 1e-3, name
    assert diff.max() < worst, name


# Shape parameters move edges by 5e-3 px; transform entries take the shared step.
SHAPE_STEPS = {key: 5e-3 for key in ("points", "thickness", "stroke_width", "p_min", "p_max")}


# The hook's point steps move its control across the twist test (the outline switches there).
@pytest.mark.parametrize("name, make", [row[:2] for row in STYLED if not row[0].startswith("hooked")])
def test_shape_derivatives_match_finite_differences(name, make):
    check_derivatives(make(), keys={*SHAPE_STEPS, "transform"}, steps=SHAPE_STEPS, background=GREY)
