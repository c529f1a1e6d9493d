"""Stroke caps and joins against analytic stroke areas, validation, and SVG round trips.

With a box filter every pixel averages its own stratified samples, so the sum of the
alpha channel approaches the covered area in pixels."""
import math

import numpy as np
import pytest

import pelmorakit as pk
from pelmorakit import Path, Rect, Scene, ShapeGroup

W = H = 64
RED = (1.0, 0.0, 0.0, 1.0)


def stroke_area(shape, samples=12, **style):
    s = Scene(W, H)
    s.shapes.append(shape)
    s.groups.append(ShapeGroup([0], None, RED, **style))
    img = pk.render(s, W, H, samples=samples, seed=5)
    return float(img[..., 3].sum())


def line(width=6.0):
    return Path(np.array([[10.0, 16.0], [40.0, 16.0]]), [0], is_closed=False, stroke_width=width)


def ell(width=6.0):
    # Right angle at (40, 10): bands 30 x 6 each, overlapping in a 3 x 3 square.
    return Path(np.array([[10.0, 10.0], [40.0, 10.0], [40.0, 40.0]]), [0, 0], is_closed=False,
                stroke_width=width)


def sharp(width=4.0):
    # Turns by 150 degrees at (40, 20): a miter ratio of 1 / sin(15 deg) = 3.86.
    a = math.radians(30.0)
    end = (40.0 - 24.0 * math.cos(a), 20.0 + 24.0 * math.sin(a))
    return Path(np.array([[10.0, 20.0], [40.0, 20.0], end]), [0, 0], is_closed=False,
                stroke_width=width)


def sharp_area(join):
    """Area of `sharp()` with butt caps: the two bands minus their overlap, plus the join."""
    r, th = 2.0, math.radians(150.0)
    bands = 30.0 * 4.0 + 24.0 * 4.0
    # Inside the turn the bands overlap in a rhombus-like region; on the outer side
    # a wedge of angle th between their end lines is open. Overlap: two triangles of
    # legs r and r / tan(half the inner angle).
    inner = math.pi - th
    overlap = r * r / math.tan(inner / 2)
    bevel = 0.5 * r * r * math.sin(th)
    miter = r * r * math.tan(th / 2)
    return bands - overlap + {"bevel": bevel, "miter": miter, "round": 0.5 * th * r * r}[join]


@pytest.mark.parametrize("style, area", [
    (dict(stroke_cap="butt"), 30 * 6),
    (dict(stroke_cap="square"), 36 * 6),
    (dict(stroke_cap="round"), 30 * 6 + math.pi * 9),
    (dict(), 30 * 6 + math.pi * 9),
])
def test_cap_areas(style, area):
    assert stroke_area(line(), **style) == pytest.approx(area, rel=4e-3)


@pytest.mark.parametrize("style, area", [
    (dict(stroke_join="miter"), 351 + 9),
    (dict(stroke_join="bevel"), 351 + 4.5),
    (dict(stroke_join="round"), 351 + math.pi * 9 / 4),
    # The right angle's miter ratio is sqrt 2: a lower limit bevels it.
    (dict(stroke_join="miter", miter_limit=1.4), 351 + 4.5),
    (dict(stroke_join="miter", miter_limit=1.42), 351 + 9),
])
def test_right_angle_join_areas(style, area):
    assert stroke_area(ell(), stroke_cap="butt", **style) == pytest.approx(area, rel=4e-3)


@pytest.mark.parametrize("join, limit", [("miter", 4.0), ("miter", 3.8), ("bevel", 4.0), ("round", 4.0)])
def test_sharp_join_areas(join, limit):
    expect = sharp_area("bevel" if (join == "miter" and limit < 3.8637) else join)
    got = stroke_area(sharp(), stroke_cap="butt", stroke_join=join, miter_limit=limit)
    assert got == pytest.approx(expect, rel=4e-3)


def test_closed_square_miter_is_a_frame():
    sq = Path(np.array([[10.0, 10.0], [30.0, 10.0], [30.0, 30.0], [10.0, 30.0]]), [0, 0, 0, 0],
              is_closed=True, stroke_width=4.0)
    assert stroke_area(sq, stroke_join="miter") == pytest.approx(24 ** 2 - 16 ** 2, rel=4e-3)
    # Caps do not apply to a closed path.
    assert stroke_area(sq, stroke_join="miter", stroke_cap="square") == \
        pytest.approx(24 ** 2 - 16 ** 2, rel=4e-3)


def test_curves_keep_their_band_under_butt_caps():
    # A cubic arch with butt caps: the round-capped stroke minus two half discs.
    c = Path(np.array([[10.0, 40.0], [15.0, 10.0], [45.0, 10.0], [50.0, 40.0]]), [2],
             is_closed=False, stroke_width=4.0)
    round_area = stroke_area(c, stroke_cap="round", samples=16)
    butt_area = stroke_area(c, stroke_cap="butt", samples=16)
    assert round_area - butt_area == pytest.approx(math.pi * 4, rel=0.03)


@pytest.mark.parametrize("field, value", [
    ("stroke_cap", "flat"), ("stroke_join", "mitre"), ("miter_limit", 0.5),
    ("miter_limit", float("nan")), ("miter_limit", float("inf")),
])
def test_kit_refuses_bad_stroke_style(field, value):
    s = Scene(W, H)
    s.shapes.append(line())
    s.groups.append(ShapeGroup([0], None, RED, **{field: value}))
    with pytest.raises(ValueError, match="group 0"):
        pk.render(s, W, H)


def test_module_refuses_bad_miter_limit():
    import pelmora as pm
    from conftest import SceneBuilder
    b = SceneBuilder(8, 8)
    pid = b.path([[1.0, 1.0], [5.0, 5.0]], [0], closed=False, stroke_width=1.0)
    g = b.group([pid], stroke=RED, stroke_cap="butt", stroke_join="miter", miter_limit=0.5)
    assert b.groups[g].stroke_cap == pm.StrokeCap.butt and b.groups[g].miter_limit == 0.5
    with pytest.raises(RuntimeError, match="shape group 0: miter_limit"):
        b.build()


ROUND = dict(stroke_cap="round", stroke_join="round")
OPEN_TURN = Path(np.array([[6.0, 8.0], [40.0, 12.0], [20.0, 44.0]]), [0, 0], is_closed=False, stroke_width=4.0)


@pytest.mark.parametrize("shape, style", [
    (line(), dict(stroke_cap="butt")),
    (line(), dict(stroke_cap="square")),
    (OPEN_TURN, dict(stroke_join="bevel")),
    (OPEN_TURN, dict(stroke_join="miter")),
    (Path(np.array([[6.0, 8.0], [40.0, 12.0], [20.0, 44.0]]), [0, 0, 0], is_closed=True), dict(stroke_join="miter")),
    (Rect(np.array([8.0, 8.0]), np.array([30.0, 20.0]), stroke_width=3.0), dict(stroke_join="bevel")),
])
def test_prefiltered_refuses_pieces_it_cannot_ramp(shape, style):
    s = Scene(W, H, [line(), shape], [ShapeGroup([0], RED, None, **style), ShapeGroup([1], None, RED, **style)])
    with pytest.raises(ValueError, match="prefiltered coverage draws round stroke caps and joins only; "
                                         "shape group 1 asks for another cap or join on shape 1"):
        pk.render(s, W, H, prefiltered=True)


@pytest.mark.parametrize("shape, style, stroke", [
    (pk.Circle(9.0, np.array([30.0, 30.0]), stroke_width=3.0), dict(stroke_cap="butt", stroke_join="bevel"), RED),
    (pk.Ellipse(np.array([12.0, 7.0]), np.array([30.0, 30.0]), stroke_width=3.0), dict(stroke_join="miter"), RED),
    (Path(np.array([[6.0, 8.0], [40.0, 12.0], [20.0, 44.0]]), [0, 0, 0], is_closed=True, stroke_width=3.0),
     dict(stroke_cap="butt"), RED),
    (line(), dict(stroke_join="bevel"), RED),
    (OPEN_TURN, dict(stroke_cap="square", stroke_join="miter"), None),  # filled only
])
def test_prefiltered_draws_styles_without_pieces_as_round(shape, style, stroke):
    """Where a style has no piece to place (no caps on closed outlines, no joins on one
    segment, none on circles and ellipses, nothing unstroked) prefiltered images equal
    the round ones."""
    def scene(**st):
        return Scene(W, H, [shape], [ShapeGroup([0], (0.1, 0.5, 0.9, 0.7), stroke, **st)])
    img = pk.render(scene(**style), W, H, samples=2, prefiltered=True)
    assert np.array_equal(img, pk.render(scene(**ROUND), W, H, samples=2, prefiltered=True))


def test_signed_distances_measure_outlines_not_strokes():
    """Signed distances are to the shapes' outlines, whatever the stroke: no cap or join
    enters them."""
    def sdf(**st):
        return pk.render(Scene(W, H, [OPEN_TURN, line()], [ShapeGroup([0, 1], RED, RED, **st)]), W, H, sdf=True)[1]
    assert np.array_equal(sdf(stroke_cap="butt", stroke_join="miter"), sdf(**ROUND))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">
<path d="M10 10 L40 10 L40 40" fill="none" stroke="red" stroke-width="6" {attrs}/>
</svg>"""


@pytest.mark.parametrize("attrs, style", [
    ("", ("butt", "miter", 4.0)),
    ('stroke-linecap="square" stroke-linejoin="bevel"', ("square", "bevel", 4.0)),
    ('stroke-linecap="round" stroke-linejoin="round" stroke-miterlimit="2"', ("round", "round", 2.0)),
    ('stroke-linejoin="miter-clip" stroke-miterlimit="0.5"', ("butt", "miter", 4.0)),
    ('style="stroke-linecap:square;stroke-linejoin:round"', ("square", "round", 4.0)),
])
def test_svg_import_reads_caps_and_joins(attrs, style):
    # Unknown or invalid values fall back to SVG's defaults.
    scene = pk.load_svg(SVG.format(attrs=attrs))
    grp = scene.groups[-1]
    assert (grp.stroke_cap, grp.stroke_join, grp.miter_limit) == style
    again = pk.load_svg(pk.to_svg(scene))
    assert (again.groups[-1].stroke_cap, again.groups[-1].stroke_join,
            again.groups[-1].miter_limit) == style


@pytest.mark.parametrize("join, limit, corners", [
    ("miter", 4.0, 4 * 4), ("miter", 1.4, 4 * 2), ("bevel", 4.0, 4 * 2), ("round", 4.0, 4 * math.pi),
])
def test_rect_corners_take_the_join(join, limit, corners):
    # A 20 x 20 square stroked 4 wide: the four bands 20 x 4 around its sides, the inner
    # bands 20 x 2 and the outer corners.
    frame = 4 * 20 * 4 - 4 * 4 + corners
    got = stroke_area(Rect((10, 10), (30, 30), stroke_width=4.0), stroke_join=join, miter_limit=limit)
    assert got == pytest.approx(frame, rel=4e-3)


def test_svg_rect_with_default_join_has_square_corners():
    text = ('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">'
            '<rect x="10" y="10" width="20" height="20" fill="none" stroke="red" '
            'stroke-width="4"/></svg>')
    scene = pk.load_svg(text)
    assert isinstance(scene.shapes[0], Rect)
    img = pk.render(scene, W, H, samples=12, seed=1)
    assert float(img[..., 3].sum()) == pytest.approx(24 ** 2 - 16 ** 2, rel=4e-3)
    assert 'stroke-linejoin="miter"' in pk.to_svg(scene)
