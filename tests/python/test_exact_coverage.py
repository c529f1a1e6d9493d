"""Exact coverage (coverage="exact"): areas against analytic values, the image against
the sampled renderer at a very high sample count, every derivative kind against central
finite differences of the same exact render, and bit-identical repeated calls."""
import copy
import os

import numpy as np
import pytest

import pelmora as pm
import pelmorakit as pk

W, H = 40, 32
RNG = np.random.default_rng(77)
# A smooth loss weight: derivatives then add up along edges instead of cancelling.
_Y, _X = np.mgrid[0:H, 0:W] + 0.5
D_IMAGE = np.stack([np.sin(_X / 7 + k) * np.cos(_Y / 5 - k) + 0.3 * k for k in range(4)], axis=2)
GREY = (0.2, 0.3, 0.4, 1.0)


def alpha_sum(scene, w=W, h=H):
    return float(pk.render(scene, w, h, coverage="exact")[..., 3].astype(np.float64).sum())


def single(shape, fill=True, fill_rule="nonzero", transform=None, w=W, h=H):
    paint = (1.0, 0.0, 0.0, 1.0)
    group = pk.ShapeGroup([0], fill=paint if fill else None, stroke=None if fill else paint,
                          fill_rule=fill_rule, transform=transform)
    return pk.Scene(w, h, [shape], [group])


def box_overlap(x0, y0, x1, y1, w=W, h=H):
    """Exact per-pixel overlap of the pixel grid with an axis-aligned box."""
    xs, ys = np.arange(w), np.arange(h)
    ox = np.clip(np.minimum(xs + 1, x1) - np.maximum(xs, x0), 0, None)
    oy = np.clip(np.minimum(ys + 1, y1) - np.maximum(ys, y0), 0, None)
    return oy[:, None] * ox[None, :]


def test_axis_aligned_rect_covers_each_pixel_by_its_overlap():
    for (x0, y0, x1, y1) in [(3.3, 4.7, 29.15, 21.5), (0.5, 0.25, 0.75, 0.5), (-5.2, 3.0, 12.0, 40.0)]:
        image = pk.render(single(pk.Rect(np.array([x0, y0]), np.array([x1, y1]))), W, H, coverage="exact")
        np.testing.assert_allclose(image[..., 3], box_overlap(x0, y0, x1, y1), atol=1e-5)


# Area of a regular pentagram {5/2} with circumradius R: the star's points only (even-odd)
# and with the centre pentagon (nonzero).
def pentagram_areas(radius):
    inner = radius * np.sin(np.pi / 10) / np.sin(7 * np.pi / 10)
    pentagon = 2.5 * inner * inner * np.sin(2 * np.pi / 5)
    star = 5 * radius * inner * np.sin(np.pi / 5)
    return star - pentagon, star


@pytest.mark.parametrize("name, make, area", [
    ("rotated rect", lambda: single(pk.Rect(np.array([-9.3, -5.1]), np.array([8.4, 6.2])),
                                    transform=np.array([[np.cos(0.4), -np.sin(0.4), 20.3],
                                                        [np.sin(0.4), np.cos(0.4), 15.7], [0, 0, 1]])),
     17.7 * 11.3),
    ("circle", lambda: single(pk.Circle(11.37, np.array([19.6, 15.3]))), np.pi * 11.37 ** 2),
    ("ellipse", lambda: single(pk.Ellipse(np.array([15.2, 7.9]), np.array([19.6, 15.3]))), np.pi * 15.2 * 7.9),
    ("scaled circle, image at twice the canvas", lambda: single(
        pk.Circle(4.0, np.array([7.0, 9.0])), transform=np.diag([1.5, 0.8, 1.0]), w=W // 2, h=H // 2),
     4 * np.pi * 4.0 ** 2 * 1.5 * 0.8),
    ("square with a hole, even-odd", lambda: pk.Scene(W, H, [
        pk.Path(np.array([[4.3, 3.2], [35.6, 3.2], [35.6, 29.1], [4.3, 29.1]]), [0] * 4),
        pk.Path(np.array([[12.7, 10.4], [25.1, 10.4], [25.1, 20.9], [12.7, 20.9]]), [0] * 4)],
        [pk.ShapeGroup([0, 1], fill=(1, 0, 0, 1), fill_rule="evenodd")]), 31.3 * 25.9 - 12.4 * 10.5),
    ("square with a same-way inner square, nonzero", lambda: pk.Scene(W, H, [
        pk.Path(np.array([[4.3, 3.2], [35.6, 3.2], [35.6, 29.1], [4.3, 29.1]]), [0] * 4),
        pk.Path(np.array([[12.7, 10.4], [25.1, 10.4], [25.1, 20.9], [12.7, 20.9]]), [0] * 4)],
        [pk.ShapeGroup([0, 1], fill=(1, 0, 0, 1))]), 31.3 * 25.9),
    ("square with a reversed inner square, nonzero", lambda: pk.Scene(W, H, [
        pk.Path(np.array([[4.3, 3.2], [35.6, 3.2], [35.6, 29.1], [4.3, 29.1]]), [0] * 4),
        pk.Path(np.array([[12.7, 10.4], [12.7, 20.9], [25.1, 20.9], [25.1, 10.4]]), [0] * 4)],
        [pk.ShapeGroup([0, 1], fill=(1, 0, 0, 1))]), 31.3 * 25.9 - 12.4 * 10.5),
    ("capsule", lambda: single(pk.Path(np.array([[7.3, 9.1], [31.2, 20.6]]), [0], is_closed=False,
                                       stroke_width=6.0), fill=False),
     6.0 * np.hypot(23.9, 11.5) + np.pi * 9.0),
    ("right-angle join", lambda: single(pk.Path(np.array([[6.2, 6.4], [30.1, 6.4], [30.1, 25.7]]), [0, 0],
                                                is_closed=False, stroke_width=4.0), fill=False),
     4.0 * (23.9 + 19.3) + np.pi * 4 + (np.pi / 4) * 4 - 4),
    ("annulus", lambda: single(pk.Circle(10.3, np.array([19.6, 15.3]), stroke_width=5.0), fill=False),
     np.pi * (12.8 ** 2 - 7.8 ** 2)),
    ("rect stroke", lambda: single(pk.Rect(np.array([6.3, 5.6]), np.array([31.1, 24.9]), stroke_width=4.0),
                                   fill=False),
     (24.8 + 4) * (19.3 + 4) - (4 - np.pi) * 4 - (24.8 - 4) * (19.3 - 4)),
])
def test_area_matches_analytic(name, make, area):
    measured = alpha_sum(make())
    assert measured == pytest.approx(area, rel=1.5e-4), name


@pytest.mark.parametrize("fill_rule", ["evenodd", "nonzero"])
def test_self_intersecting_polygon_area_is_exact_but_at_crossings(fill_rule):
    """A pentagram {5/2}: exact everywhere except the five pixels around its edge
    crossings, where the rule is applied to the pixel's mean winding (four quadrants
    with windings 0, 1, 2, 1 average to 1: even-odd 1 instead of 1/2, nonzero 1 instead
    of 3/4)."""
    radius = 14.0
    inner = radius * np.sin(np.pi / 10) / np.sin(7 * np.pi / 10)
    pentagon = 2.5 * inner * inner * np.sin(2 * np.pi / 5)
    star = 5 * radius * inner * np.sin(np.pi / 5)
    angles = 4 * np.pi * np.arange(5) / 5
    pts = np.stack([20.3 + radius * np.sin(angles), 16.2 - radius * np.cos(angles)], axis=1)
    measured = alpha_sum(single(pk.Path(pts, [0] * 5), fill_rule=fill_rule))
    area, worst = (star - pentagon, 0.5) if fill_rule == "evenodd" else (star, 0.25)
    assert area <= measured + 1e-3 and measured <= area + 5 * 2 * worst


def random_scene(rng, w, h):
    s = pk.Scene(w, h)
    for i in range(6):
        kind = i % 4
        if kind == 0:
            shape = pk.Circle(float(rng.uniform(2, 9)), rng.uniform(0, [w, h]), stroke_width=float(rng.uniform(0, 3)))
        elif kind == 1:
            shape = pk.Ellipse(rng.uniform(2, 9, 2), rng.uniform(0, [w, h]), stroke_width=float(rng.uniform(0, 3)))
        elif kind == 2:
            p = rng.uniform(0, [w, h], 2)
            shape = pk.Rect(p, p + rng.uniform(3, 12, 2), stroke_width=float(rng.uniform(0, 3)))
        else:
            centre = rng.uniform(0, [w, h])
            pts = centre + rng.uniform(-10, 10, (9, 2))
            shape = pk.Path(pts, [2, 2, 2], is_closed=True, stroke_width=float(rng.uniform(0, 3)))
        s.shapes.append(shape)
        color = np.append(rng.uniform(0, 1, 3), rng.uniform(0.4, 1))
        stroke = np.append(rng.uniform(0, 1, 3), rng.uniform(0.4, 1)) if shape.stroke_width > 0 else None
        angle = rng.uniform(0, 1)
        t = np.array([[np.cos(angle), -np.sin(angle), 2], [np.sin(angle), np.cos(angle), -1], [0, 0, 1]])
        s.groups.append(pk.ShapeGroup([i], fill=color, stroke=stroke, transform=t if i % 2 else None))
    return s


def test_matches_sampled_renderer_at_high_sample_count():
    rng = np.random.default_rng(5)
    for _ in range(3):
        scene = random_scene(rng, 24, 20)
        exact = pk.render(scene, 24, 20, coverage="exact", background=GREY)
        sampled = pk.render(scene, 24, 20, samples=48, background=GREY)
        diff = np.abs(exact.astype(np.float64) - sampled)
        # Pixels where several edges meet composite coverage instead of samples; the
        # difference is bounded there and small on average.
        assert diff.mean() < 2e-3
        assert np.quantile(diff, 0.98) < 0.02


def fd_loss(scene, **kw):
    image = pk.render(scene, W, H, coverage="exact", **kw).astype(np.float64)
    return float(np.sum(D_IMAGE * image))


# Finite-difference steps. Colours enter linearly. Gradient positions and stop offsets
# move every pixel's ramp parameter, which has kinks at the stops, and transform entries
# move vertices by up to the canvas size times the step: both need small steps. Shape
# parameters move edges by a hundredth of a pixel.
STEPS = {"color": 0.05, "colors": 0.05, "offsets": 1e-3, "begin": 1e-3, "end": 1e-3, "transform": 1e-4, "points": 5e-3,
         "thickness": 5e-3, "stroke_width": 5e-3}


def check_derivatives(scene, keys=None, steps=None, **kw):
    """Every (selected) parameter against central differences (see STEPS; `steps`
    overrides some)."""
    steps = {**STEPS, **(steps or {})}
    grad = pk.render_grad(scene, W, H, D_IMAGE.astype(np.float32), coverage="exact", **kw)
    checked = 0
    for key, value in list(scene.parameter_items()):
        if keys is not None and key[-1] not in keys:
            continue
        v = np.array(value, np.float64)
        if not np.any(v):
            continue
        h = steps.get(key[-1], 1e-2)
        fd = np.zeros_like(v)
        for idx in np.ndindex(v.shape):
            if key[-1] == "transform" and idx[0] == 2:
                continue  # the projective row: not used by affine scenes
            step = h / max(1.0, abs(v[idx])) if key[-1] == "transform" else h
            sides = []
            for sign in (1, -1):
                moved = copy.deepcopy(scene)
                u = v.copy()
                u[idx] += sign * step
                moved.set_parameter(key, u if v.shape else float(u))
                sides.append(fd_loss(moved, **kw))
            fd[idx] = (sides[0] - sides[1]) / (2 * step)
        analytic = np.array(grad[key], np.float64)
        if key[-1] == "transform":
            analytic[2] = 0
        scale = np.abs(fd).max()
        assert scale > 1e-3, key
        assert np.abs(analytic - fd).max() <= 1e-3 * scale + 2e-5, (key, analytic, fd)
        checked += 1
    return checked


SHEAR = np.array([[0.9, 0.3, 2.0], [-0.2, 1.1, 1.5], [0, 0, 1]])
# Points are kept a few hundredths of a pixel away from kinks of the image (a polygon
# vertex of the stroke outline crossing a pixel line where the coverage clamps), where
# a central difference would average two one-sided derivatives.
CUBIC = np.array([[5.2, 6.1], [20.3, 2.2], [36.1, 12.5], [30.2, 28.74], [18.4, 20.3], [8.5, 27.7]])
S_CURVE = np.array([[6.3, 8.2], [18.1, -4.4], [24.2, 36.1], [35.3, 22.6]])
BLOB = np.array([[28.1, 15.2], [28.3, 20.9], [23.2, 26.4], [17.6, 26.1], [11.9, 25.8], [7.2, 20.7],
                 [7.5, 15.0], [7.9, 9.4], [12.6, 4.1], [18.2, 4.5], [23.9, 4.8], [27.8, 9.6]])


@pytest.mark.parametrize("name, make", [
    ("circle fill and stroke, sheared", lambda: pk.Scene(W, H, [pk.Circle(9.3, np.array([17.7, 15.2]), stroke_width=2.2)],
                                                 [pk.ShapeGroup([0], fill=(0.9, 0.2, 0.3, 0.8), stroke=(0.1, 0.6, 0.2, 0.7),
                                                                transform=SHEAR)])),
    ("ellipse stroke, linear gradient", lambda: pk.Scene(W, H, [pk.Ellipse(np.array([12.3, 7.7]), np.array([19.5, 16.2]),
                                                                           stroke_width=2.7)],
                                                         [pk.ShapeGroup([0], stroke=pk.LinearGradient(
                                                             np.array([3., 4.]), np.array([33., 25.]), np.array([0., 1.]),
                                                             np.array([[1, 0, 0, 1], [0, 0, 1, 0.5]])))])),
    ("rect fill and stroke, radial gradient", lambda: pk.Scene(W, H, [pk.Rect(np.array([8.3, 7.6]), np.array([30.1, 23.9]),
                                                                         stroke_width=3.1)],
                                                         [pk.ShapeGroup([0], fill=pk.RadialGradient(
                                                             np.array([18., 14.]), np.array([15., 11.]),
                                                             np.array([0., 0.6, 1.]),
                                                             np.array([[1, 0, 0, 1], [0, 1, 0, 0.7], [0, 0, 1, 0.9]])),
                                                             stroke=(0.3, 0.3, 0.9, 1.0))])),
    ("open cubic path fill, sheared", lambda: pk.Scene(W, H, [pk.Path(CUBIC, [2, 0, 0], is_closed=False)],
                                                      [pk.ShapeGroup([0], fill=(0.9, 0.2, 0.3, 0.8), transform=SHEAR)])),
    ("closed cubic path stroke, sheared", lambda: pk.Scene(W, H, [pk.Path(BLOB, [2] * 4, stroke_width=3.1)],
                                                          [pk.ShapeGroup([0], stroke=(0.1, 0.7, 0.2, 0.9),
                                                                         transform=SHEAR)])),
    ("closed quadratic path, even-odd", lambda: pk.Scene(W, H, [pk.Path(CUBIC, [1, 1, 1], is_closed=True)],
                                                     [pk.ShapeGroup([0], fill=(0.2, 0.8, 0.3, 0.9),
                                                                    fill_rule="evenodd")])),
    ("per-point thickness, open cubic", lambda: pk.Scene(W, H, [pk.Path(S_CURVE, [2], is_closed=False,
                                                                        thickness=np.array([3.1, 4.4, 2.5, 3.7]))],
                                                         [pk.ShapeGroup([0], stroke=(0.1, 0.7, 0.2, 0.9))])),
    ("two translucent groups overlapping", lambda: pk.Scene(W, H, [pk.Circle(8.1, np.array([14.2, 15.3])),
                                                                   pk.Rect(np.array([12.4, 6.3]), np.array([33.3, 20.2]))],
                                                            [pk.ShapeGroup([0], fill=(0.9, 0.1, 0.1, 0.6)),
                                                             pk.ShapeGroup([1], fill=(0.1, 0.1, 0.9, 0.7))])),
])
def test_derivatives_match_finite_differences(name, make):
    assert check_derivatives(make(), background=GREY) >= 2


# Shapes far larger than the image: their outlines are folded onto the image before the
# accumulation, so coverage stays exact however far away the rest of the outline lies.
HUGE_LINE = np.array([[-1e12, 16.3], [1e12, 16.3]])


@pytest.mark.parametrize("name, shape, fill", [
    ("circle 1e9", pk.Circle(1e9, np.array([20.0, 16.0])), True),
    ("circle 1e17", pk.Circle(1e17, np.array([20.0, 16.0])), True),
    ("ellipse 1e12 by 1e7", pk.Ellipse(np.array([1e12, 1e7]), np.array([-3e3, 40.0])), True),
    ("rect 1e17", pk.Rect(np.array([-1e17, -1e17]), np.array([1e17, 1e17])), True),
    ("square path 1e15", pk.Path(np.array([[-1e15, -1e15], [1e15, -1e15], [1e15, 1e15], [-1e15, 1e15]]), [0] * 4),
     True),
    ("stroked line 1e9 wide", pk.Path(HUGE_LINE, [0], is_closed=False, stroke_width=1e9), False),
    ("ring of radius 1e10 around the image", pk.Circle(1e10, np.array([1e10, 16.0]), stroke_width=1e4), False),
])
def test_huge_shapes_covering_the_image_cover_every_pixel(name, shape, fill):
    image = pk.render(single(shape, fill=fill), W, H, coverage="exact")
    np.testing.assert_allclose(image[..., 3], 1.0, atol=1e-5, err_msg=name)


def huge_triangle():
    # One edge from (10.5, -1e9) to (30.25, 1e9) crosses the image, the rest lies far right.
    return pk.Path(np.array([[10.5, -1e9], [30.25, 1e9], [1e9, 0.0]]), [0] * 3)


@pytest.mark.parametrize("name, shape, fill, expected", [
    ("rect with one corner in the image", pk.Rect(np.array([-1e17, 5.3]), np.array([27.4, 1e17])), True,
     box_overlap(-1.0, 5.3, 27.4, H + 1)),
    ("triangle with far vertices", huge_triangle(), True, box_overlap(20.375, -1.0, W + 1, H + 1)),
    ("stroked line 2e12 long", pk.Path(HUGE_LINE, [0], is_closed=False, stroke_width=5.1), False,
     box_overlap(-1.0, 16.3 - 2.55, W + 1, 16.3 + 2.55)),
])
def test_huge_shapes_crossing_the_image_cover_pixels_exactly(name, shape, fill, expected):
    """Against the analytic per-pixel overlap (the triangle's edge is within 1e-8 px of
    the vertical x = 20.375 across the image)."""
    image = pk.render(single(shape, fill=fill), W, H, coverage="exact")
    np.testing.assert_allclose(image[..., 3], expected, atol=2e-5, err_msg=name)


@pytest.mark.parametrize("radius", [3e5, 1e6, 1e7])
def test_huge_circle_edge_through_the_image_is_flattened_to_the_tolerance(radius):
    """A disc whose radius is far beyond what a capped polygon can follow: its right edge
    crosses the image near x = 20.3. Each row's coverage against the row's exact area
    (x_edge = cx + r - u^2 / 2r, the series error below 1e-12 px here) within the
    flattening tolerance of 0.05 px; the image positions come from double, since float
    sums of the centre and radius are off by up to 0.5 px at 1e7."""
    cx, cy = float(np.float32(20.3 - radius)), 16.0
    r = float(np.float32(radius))
    image = pk.render(single(pk.Circle(r, np.array([cx, cy]))), W, H, coverage="exact")
    rows = image[..., 3].astype(np.float64).sum(axis=1)
    u0, u1 = np.arange(H) - cy, np.arange(H) + 1 - cy
    expected = (cx + r) - (u1 ** 3 - u0 ** 3) / (6 * r)
    np.testing.assert_allclose(rows, expected, atol=0.05)


@pytest.mark.parametrize("reach", [1e5, 1e7, 1e9])
@pytest.mark.parametrize("closed", [True, False])
def test_huge_quadratic_through_the_image_is_flattened_to_the_tolerance(reach, closed):
    """A parabola from (-reach, cy - reach) to (-reach, cy + reach) whose vertex lies in
    the image near x = 20.3, filled against the line x = -reach; each row's coverage
    against its exact area (of the float control points) within 0.05 px. The old fixed
    1024 steps left it up to 31 px off."""
    cy = 16.0
    pts = np.array([[-reach, cy - reach], [2 * 20.3 + reach, cy], [-reach, cy + reach]])
    shape = pk.Path(pts, [1, 0] if closed else [1], is_closed=closed)
    image = pk.render(single(shape), W, H, coverage="exact")
    f = pts.astype(np.float32).astype(np.float64)
    x0, x1, half = f[0, 0], f[1, 0], f[2, 1] - f[1, 1]
    u0, u1 = np.arange(H) - cy, np.arange(H) + 1 - cy
    expected = x0 + (x1 - x0) / 2 * (1 - (u1 ** 3 - u0 ** 3) / (3 * half ** 2))
    np.testing.assert_allclose(image[..., 3].astype(np.float64).sum(axis=1), expected, atol=0.05)


# Steps of 0.05 by default: a long edge's end point moves it in the image by only a
# fraction of the step, and the loss carries float noise of about 1e-5. Coordinates near
# 1e5 are floats of step 1/128 and more: steps of 1/4 there.
HUGE_STEPS = {"points": 5e-2, "stroke_width": 2e-2}
COARSE_STEPS = {"points": 0.25, "center": 0.25, "radius": 0.25}


@pytest.mark.parametrize("name, make, steps", [
    ("quadratic reaching 1e5 through the image", lambda: single(pk.Path(
        np.array([[-1e5, 16.0 - 1e5], [2 * 20.3 + 1e5, 16.0], [-1e5, 16.0 + 1e5]]), [1, 0])), COARSE_STEPS),
    ("circle of radius 4e5 through the image", lambda: single(pk.Circle(4e5, np.array([20.3 - 4e5, 16.0]))),
     COARSE_STEPS),
    ("rect reaching 1e9", lambda: single(pk.Rect(np.array([-1e9, 5.3]), np.array([27.4, 1e9]))), HUGE_STEPS),
    ("triangle with far vertices", lambda: single(pk.Path(np.array([[10.5, -4e4], [30.25, 4e4], [9e4, 0.0]]),
                                                          [0] * 3)), HUGE_STEPS),
    ("stroked line 2e6 long", lambda: single(pk.Path(np.array([[-1e6, 16.3], [1e6, 17.1]]), [0], is_closed=False,
                                                     stroke_width=5.1), fill=False), HUGE_STEPS),
    # (Sheared, the far vertices' float rounding moves the edge near the image: kept far
    # below the difference step.)
    ("stroked line 2e3 long, sheared", lambda: single(pk.Path(np.array([[-1e3, 16.3], [1e3, 17.1]]), [0],
                                                              is_closed=False, stroke_width=5.1), fill=False,
                                                      transform=np.array([[1.0, 0.2, 0.0], [0.1, 1.0, 0.0],
                                                                          [0, 0, 1]])), HUGE_STEPS),
])
def test_huge_shape_derivatives_match_finite_differences(name, make, steps):
    assert check_derivatives(make(), steps=steps, background=GREY) >= 1, name


def test_sharp_corner_stroke_derivatives():
    """Round joins at sharp corners pass the inner side through the centre line, where
    the accumulated coverage of partly covered pixels clamps; the image then has kinks in
    the vertex positions within hundredths of a pixel, so the difference quotient is
    compared at a looser tolerance here."""
    scene = pk.Scene(W, H, [pk.Path(CUBIC, [2, 0, 0], is_closed=False, stroke_width=2.3)],
                     [pk.ShapeGroup([0], stroke=(0.1, 0.7, 0.2, 0.9), transform=SHEAR)])
    grad = pk.render_grad(scene, W, H, D_IMAGE.astype(np.float32), coverage="exact", background=GREY)
    h = 1e-3
    for index in np.ndindex(CUBIC.shape):
        sides = []
        for sign in (1, -1):
            moved = copy.deepcopy(scene)
            moved.shapes[0].points[index] += sign * h
            sides.append(fd_loss(moved, background=GREY))
        fd = (sides[0] - sides[1]) / (2 * h)
        assert grad[("shapes", 0, "points")][index] == pytest.approx(fd, abs=2e-2)


def test_background_and_translation_derivatives():
    scene = pk.Scene(W, H, [pk.Circle(9.3, np.array([17.7, 15.2]), stroke_width=2.0),
                            pk.Path(CUBIC, [2, 0, 0], is_closed=False)],
                     [pk.ShapeGroup([0], fill=pk.LinearGradient(np.array([3., 4.]), np.array([33., 25.]),
                                                                np.array([0., 1.]),
                                                                np.array([[1, 0, 0, 1], [0, 0, 1, 0.6]])),
                                    stroke=(0.2, 0.9, 0.1, 0.8)),
                      pk.ShapeGroup([1], fill=(0.9, 0.2, 0.3, 0.7), transform=SHEAR)])
    bg = RNG.uniform(0.2, 0.9, (H, W, 4))
    bg[..., 3] = 1.0
    grad = pk.render_grad(scene, W, H, D_IMAGE.astype(np.float32), coverage="exact", background=bg)
    direction = RNG.uniform(-1, 1, (H, W, 4))
    h = 1e-2
    fd = (fd_loss(scene, background=bg + h * direction) - fd_loss(scene, background=bg - h * direction)) / (2 * h)
    assert float(np.sum(grad.background * direction)) == pytest.approx(fd, rel=1e-3)

    # Moving all scene content (shapes through the transforms, paints in canvas space) by
    # (dx, dy): the per-pixel translation derivatives add up to its derivative.
    def shifted(offset):
        moved = copy.deepcopy(scene)
        moved.shapes[0].center = moved.shapes[0].center + offset
        moved.groups[0].fill.begin = moved.groups[0].fill.begin + offset
        moved.groups[0].fill.end = moved.groups[0].fill.end + offset
        t = moved.groups[1].transform.copy()
        t[:2, 2] += offset
        moved.groups[1].transform = t
        return moved
    total = grad.translation.astype(np.float64).sum(axis=(0, 1))
    for axis in range(2):
        e = np.zeros(2)
        e[axis] = h
        fd = (fd_loss(shifted(e), background=bg) - fd_loss(shifted(-e), background=bg)) / (2 * h)
        assert total[axis] == pytest.approx(fd, rel=1e-3, abs=1e-4)


def test_two_calls_and_any_thread_count_give_the_same_bits():
    rng = np.random.default_rng(9)
    scene = random_scene(rng, W, H)

    def run():
        image = pk.render(scene, W, H, coverage="exact", background=GREY)
        grad = pk.render_grad(scene, W, H, D_IMAGE.astype(np.float32), coverage="exact", background=GREY)
        return [image, grad.translation, grad.background] + [np.asarray(v) for _, v in grad.items()]
    first, second = run(), run()
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        one_thread = run()
    finally:
        os.sched_setaffinity(0, cpus)
    for a, b, c in zip(first, second, one_thread):
        assert np.array_equal(a, b) and np.array_equal(a, c)


def test_unsupported_settings_are_refused():
    scene = single(pk.Circle(5.0, np.array([10.0, 10.0])))
    with pytest.raises(ValueError, match="box"):
        pk.render(scene, W, H, coverage="exact", filter=pk.Filter("tent", 1.0))
    with pytest.raises(ValueError, match="box"):
        pk.render(scene, W, H, coverage="exact", filter=pk.Filter("box", 1.0))
    with pytest.raises(ValueError, match="prefiltered"):
        pk.render_grad(scene, W, H, np.zeros((H, W, 4)), coverage="exact", prefiltered=True)
    with pytest.raises(ValueError, match="coverage"):
        pk.render(scene, W, H, coverage="analytic")


def test_raw_module_refuses_other_filters_and_keeps_outputs():
    from conftest import SceneBuilder, fptr
    b = SceneBuilder(W, H)
    b.group([b.circle(5.0, (10.0, 10.0))], fill=(1.0, 0.0, 0.0, 1.0))
    image = np.zeros((H, W, 4), np.float32)
    for filter_type, radius, prefilter in [(pm.FilterType.tent, 1.0, False), (pm.FilterType.box, 0.75, False),
                                           (pm.FilterType.box, 0.5, True)]:
        scene = b.build(filter_type, radius)
        with pytest.raises(RuntimeError, match="exact coverage"):
            pm.render(scene, fptr(None), fptr(image), fptr(None), W, H, 1, 1, 0, fptr(None), fptr(None), fptr(None),
                      fptr(None), prefilter, fptr(None), 0, pm.Coverage.exact)
        assert not image.any()
    pm.render(b.build(), fptr(None), fptr(image), fptr(None), W, H, 1, 1, 0, fptr(None), fptr(None), fptr(None),
              fptr(None), False, fptr(None), 0, coverage=pm.Coverage.exact)
    assert image[..., 3].sum() == pytest.approx(np.pi * 25, rel=1e-4)


# Each band checks the caller's rows it reads and the rows it wrote; the pixel sits in
# the last band, after the others have run. A non-finite input stops every derivative
# from reaching the scene.
EXACT_NON_FINITE = [
    # (name, array poisoned, value at pixel (2, H - 2), which the circle does not reach, fills, message)
    ("nan in background", "background", np.nan, {}, "background_image holds a non-finite"),
    ("inf in d_render_image", "d_image", np.inf, {}, "d_render_image holds a non-finite"),
    # Outputs that overflow are found after the pass, as in the sampled mode.
    ("overflowing d_background_image", "d_image", 3e38, {"d_background": 3e38}, "d_background_image"),
    ("inf already in render_image", "image", np.inf, {}, "render_image"),
]


@pytest.mark.parametrize("name, key, value, fills, fragment", EXACT_NON_FINITE, ids=[c[0] for c in EXACT_NON_FINITE])
def test_raw_module_refuses_non_finite_arrays_in_exact_mode(name, key, value, fills, fragment):
    from conftest import SceneBuilder, d_circle, d_fill_constant, fptr
    b = SceneBuilder(W, H)
    b.group([b.circle(6.0, (W - 4.0, H - 4.0))], fill=(1.0, 0.0, 0.0, 1.0))
    scene = b.build()
    arrays = {k: np.zeros((H, W, 4), np.float32) for k in ("background", "image", "d_background", "d_image")}
    arrays["background"][...] = 0.5
    arrays["d_background"][...] = fills.get("d_background", 0.0)
    arrays["d_image"][...] = 1.0
    arrays[key][H - 2, 2, 0] = value
    d_translation = np.zeros((H, W, 2), np.float32)
    with pytest.raises(RuntimeError, match=fragment):
        pm.render(scene, fptr(arrays["background"]), fptr(arrays["image"]), fptr(None), W, H, 1, 1, 0,
                  fptr(arrays["d_background"]), fptr(arrays["d_image"]), fptr(None), fptr(d_translation), False,
                  fptr(None), 0, pm.Coverage.exact)
    if key in ("background", "d_image") and not np.isfinite(value):
        assert not d_circle(scene, 0).any() and not d_fill_constant(scene, 0).any()
    # The process and the pool keep working.
    image = np.zeros((H, W, 4), np.float32)
    pm.render(b.build(), fptr(None), fptr(image), fptr(None), W, H, 1, 1, 0, fptr(None), fptr(None), fptr(None),
              fptr(None), False, fptr(None), 0, coverage=pm.Coverage.exact)
    assert np.isfinite(image).all() and image[..., 3].sum() > 0


def test_torch_layer_passes_exact_coverage_through():
    torch = pytest.importorskip("torch")
    import pelmorakit.torch as pkt
    points = torch.tensor(BLOB, dtype=torch.float64, requires_grad=True)
    scene = pk.Scene(W, H, [pk.Path(points, [2] * 4, stroke_width=2.0)],
                     [pk.ShapeGroup([0], fill=(0.9, 0.2, 0.3, 0.8), stroke=(0.1, 0.2, 0.9, 1.0))])
    image = pkt.render(scene, W, H, coverage="exact", background=GREY)
    (image * torch.from_numpy(D_IMAGE)).sum().backward()
    plain = pk.Scene(W, H, [pk.Path(BLOB, [2] * 4, stroke_width=2.0)], scene.groups)
    np.testing.assert_array_equal(image.detach().numpy(),
                                  pk.render(plain, W, H, coverage="exact", background=GREY))
    grad = pk.render_grad(plain, W, H, D_IMAGE.astype(np.float32), coverage="exact", background=GREY)
    np.testing.assert_allclose(points.grad.numpy(), grad[("shapes", 0, "points")], rtol=1e-6, atol=1e-6)
