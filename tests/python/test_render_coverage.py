"""Forward rendering against independent references.

With a box filter of radius 0.5 every sample reaches only its own pixel, so with many
stratified samples a pixel approaches the exact area of the pixel the scene covers.
References: analytic areas, and a supersampled winding-number evaluation in numpy.
"""
import math

import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, render

RED = (1.0, 0.0, 0.0, 1.0)


def rect_coverage(w, h, p_min, p_max):
    """Exact per-pixel area of an axis-aligned rectangle."""
    xs = np.arange(w)
    ys = np.arange(h)
    cx = np.clip(np.minimum(xs + 1, p_max[0]) - np.maximum(xs, p_min[0]), 0, 1)
    cy = np.clip(np.minimum(ys + 1, p_max[1]) - np.maximum(ys, p_min[1]), 0, 1)
    return np.outer(cy, cx)


def winding_numbers(px, py, poly):
    """Winding number of closed polygon `poly` (N, 2) around points (px, py)."""
    wn = np.zeros(px.shape, np.int32)
    n = len(poly)
    for i in range(n):
        x0, y0 = poly[i]
        x1, y1 = poly[(i + 1) % n]
        cross = (x1 - x0) * (py - y0) - (px - x0) * (y1 - y0)
        up = (y0 <= py) & (y1 > py) & (cross > 0)
        down = (y0 > py) & (y1 <= py) & (cross < 0)
        wn += up.astype(np.int32) - down.astype(np.int32)
    return wn


def polygon_coverage(w, h, poly, even_odd=False, sub=32, scale=1.0):
    """Per-pixel covered fraction by supersampling (pixel units; poly in canvas units)."""
    s = (np.arange(sub) + 0.5) / sub
    gx = (np.arange(w)[:, None] + s[None, :]).reshape(-1) * scale
    gy = (np.arange(h)[:, None] + s[None, :]).reshape(-1) * scale
    px, py = np.meshgrid(gx, gy)
    wn = winding_numbers(px, py, np.asarray(poly, np.float64))
    inside = (wn % 2 != 0) if even_odd else (wn != 0)
    return inside.reshape(h, sub, w, sub).mean(axis=(1, 3))


def cubic_points(p0, p1, p2, p3, n=120):
    t = np.linspace(0, 1, n, endpoint=False)[:, None]
    return (1 - t) ** 3 * p0 + 3 * (1 - t) ** 2 * t * p1 + 3 * (1 - t) * t**2 * p2 + t**3 * p3


def shoelace(poly):
    x, y = poly[:, 0], poly[:, 1]
    return 0.5 * abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))


@pytest.mark.parametrize(
    "p_min, p_max",
    [((1.25, 2.5), (5.75, 6.0)), ((0.1, 0.3), (0.6, 7.9)), ((-2.0, 3.3), (4.45, 12.0)), ((2.0, 2.0), (6.0, 5.0))],
    ids=["fractional", "thin", "off-canvas", "integer"],
)
def test_rect_matches_exact_pixel_coverage(p_min, p_max):
    w, h = 8, 9
    b = SceneBuilder(w, h)
    b.group([b.rect(p_min, p_max)], fill=RED)
    out = render(b.build(), w, h, nx=16, ny=16, seed=3)
    img = out["image"]
    exact = rect_coverage(w, h, p_min, p_max)
    np.testing.assert_allclose(img[..., 3], exact, atol=0.03)
    # Samples outside are transparent black, so a pixel's RGB is the mean of paint and
    # black: the coverage times the paint.
    np.testing.assert_allclose(img[..., 0], img[..., 3], atol=1e-6)
    assert not img[..., 1:3].any()


@pytest.mark.parametrize("image_size", [32, 16, 64], ids=["same", "half", "double"])
def test_circle_area_independent_of_image_size(image_size):
    # Canvas 32 x 32; the image may be finer or coarser than the canvas.
    b = SceneBuilder(32, 32)
    b.group([b.circle(9.3, (15.2, 16.7))], fill=(0.2, 0.4, 0.6, 1.0))
    out = render(b.build(), image_size, image_size, nx=8, ny=8, seed=1)
    area = out["image"][..., 3].sum() * (32 / image_size) ** 2
    assert area == pytest.approx(math.pi * 9.3**2, rel=2e-3)


def test_polygon_and_cubic_path_areas():
    w = h = 24
    b = SceneBuilder(w, h)
    tri = np.array([[2.3, 3.1], [20.7, 5.4], [9.9, 21.2]])
    b.group([b.path(tri, [0, 0, 0])], fill=RED)
    # A closed path of two cubics (a lens) plus a line: kinds [2, 2].
    pts = np.array([[3.0, 12.0], [6.0, 1.0], [18.0, 2.0], [21.0, 12.0], [17.0, 23.0], [5.0, 22.0]])
    b2 = SceneBuilder(w, h)
    b2.group([b2.path(pts, [2, 2])], fill=RED)
    out_tri = render(b.build(), w, h, nx=8, ny=8, seed=5)
    out_cub = render(b2.build(), w, h, nx=8, ny=8, seed=6)
    np.testing.assert_allclose(out_tri["image"][..., 3], polygon_coverage(w, h, tri), atol=0.06)
    assert out_tri["image"][..., 3].sum() == pytest.approx(shoelace(tri), rel=2e-3)
    outline = np.concatenate([cubic_points(*pts[0:4]), cubic_points(pts[3], pts[4], pts[5], pts[0])])
    np.testing.assert_allclose(out_cub["image"][..., 3], polygon_coverage(w, h, outline), atol=0.06)
    assert out_cub["image"][..., 3].sum() == pytest.approx(shoelace(outline), rel=2e-3)


@pytest.mark.parametrize("even_odd", [False, True], ids=["nonzero", "evenodd"])
def test_fill_rule_on_pentagram(even_odd):
    w = h = 32
    angles = np.pi / 2 + np.arange(5) * 4 * np.pi / 5  # every second vertex: self-overlapping
    star = np.stack([16 + 13 * np.cos(angles), 16.3 - 13 * np.sin(angles)], axis=1)
    b = SceneBuilder(w, h)
    b.group([b.path(star, [0] * 5)], fill=RED, even_odd=even_odd)
    out = render(b.build(), w, h, nx=8, ny=8, seed=2)
    ref = polygon_coverage(w, h, star, even_odd=even_odd)
    np.testing.assert_allclose(out["image"][..., 3], ref, atol=0.06)
    assert out["image"][..., 3].sum() == pytest.approx(ref.sum(), rel=3e-3)
    # The centre pentagon decides between the rules.
    assert out["image"][16, 16, 3] == (0.0 if even_odd else 1.0)


def test_stroke_areas_with_round_caps_and_joins():
    w = h = 40
    sw = 1.5  # half-width
    # Open segment: a capsule.
    b = SceneBuilder(w, h)
    b.group([b.path([[5.2, 7.1], [33.4, 12.9]], [0], closed=False, stroke_width=sw)], stroke=RED)
    length = math.hypot(33.4 - 5.2, 12.9 - 7.1)
    capsule = 2 * sw * length + math.pi * sw**2
    # Right-angle polyline: two capsules sharing the joint.
    b2 = SceneBuilder(w, h)
    b2.group([b2.path([[6.3, 30.2], [30.3, 30.2], [30.3, 8.2]], [0, 0], closed=False, stroke_width=sw)], stroke=RED)
    l_shape = 2 * sw * 24 + 2 * sw * 22 - sw**2 + math.pi * sw**2 / 4 + math.pi * sw**2
    # Stroked circle: an annulus.
    b3 = SceneBuilder(w, h)
    b3.group([b3.circle(11.0, (19.6, 20.3), stroke_width=sw)], stroke=RED)
    annulus = 4 * math.pi * 11.0 * sw
    for builder, area in [(b, capsule), (b2, l_shape), (b3, annulus)]:
        out = render(builder.build(), w, h, nx=8, ny=8, seed=4)
        assert out["image"][..., 3].sum() == pytest.approx(area, rel=4e-3)


def test_group_transform_places_shape():
    w = h = 32
    a = math.radians(30)
    m = np.array([[1.5 * math.cos(a), -math.sin(a), 14.0], [1.5 * math.sin(a), math.cos(a), 6.0], [0, 0, 1]])
    corners = np.array([[0.0, 0.0], [8.0, 0.0], [8.0, 12.0], [0.0, 12.0]])
    placed = corners @ m[:2, :2].T + m[:2, 2]
    b = SceneBuilder(w, h)
    b.group([b.rect((0, 0), (8, 12))], fill=RED, transform=m)
    out = render(b.build(), w, h, nx=8, ny=8, seed=7)
    np.testing.assert_allclose(out["image"][..., 3], polygon_coverage(w, h, placed), atol=0.06)
    assert out["image"][..., 3].sum() == pytest.approx(1.5 * 8 * 12, rel=3e-3)


def test_linear_and_radial_gradients():
    w, h = 16, 4
    b = SceneBuilder(w, h)
    stops = [[1.0, 0.0, 0.0, 1.0], [0.0, 0.0, 1.0, 1.0]]
    grad = b.linear((2.0, 0.0), (14.0, 0.0), [0.0, 1.0], stops)
    b.group([b.rect((-1, -1), (w + 1, h + 1))], fill=grad)
    out = render(b.build(), w, h, nx=8, ny=8, seed=1)
    # Linear in x between the ends, clamped outside; a pixel's mean is the centre value.
    t = np.clip((np.arange(w) + 0.5 - 2.0) / 12.0, 0, 1)
    expected = np.stack([1 - t, 0 * t, t, 1 + 0 * t], axis=1)
    for row in range(h):
        np.testing.assert_allclose(out["image"][row, 2:14], expected[2:14], atol=2e-3)
        np.testing.assert_allclose(out["image"][row, [0, 15]], expected[[0, 15]], atol=1e-5)

    b2 = SceneBuilder(16, 16)
    grad2 = b2.radial((8.0, 8.0), (6.0, 6.0), [0.0, 1.0], stops)
    b2.group([b2.rect((-1, -1), (17, 17))], fill=grad2)
    out2 = render(b2.build(), 16, 16, nx=8, ny=8, seed=1)
    c = np.arange(16) + 0.5
    r = np.clip(np.hypot(c[None, :] - 8, c[:, None] - 8) / 6.0, 0, 1)
    np.testing.assert_allclose(out2["image"][..., 0], 1 - r, atol=0.02)
    np.testing.assert_allclose(out2["image"][..., 2], r, atol=0.02)


def test_alpha_compositing_over_background():
    w, h = 6, 6
    b = SceneBuilder(w, h)
    half_red = (1.0, 0.0, 0.0, 0.5)
    b.group([b.rect((0, 0), (4, 6))], fill=half_red)
    b.group([b.rect((2, 0), (6, 6))], fill=(0.0, 1.0, 0.0, 0.5))
    # Stroke and fill of one group: the fill lies on top of the stroke.
    b.group([b.rect((0, 4), (6, 6), stroke_width=10.0)], fill=(1.0, 1.0, 1.0, 1.0), stroke=(0.0, 0.0, 0.0, 1.0))
    blue = (0.0, 0.0, 1.0, 1.0)
    out = render(b.build(), w, h, nx=2, ny=2, background=blue, prefilter=False)
    img = out["image"]
    # (stroke covers every pixel of the last group only where its width reaches; all here)
    # Rows 0..3 see the first two groups only where the third group's stroke is absent.
    bg = np.array(blue[:3])
    red_over = bg * 0.5 + 0.5 * np.array([1, 0, 0])
    both = red_over * 0.5 + 0.5 * np.array([0, 1, 0])
    assert img[4, 3] == pytest.approx([1, 1, 1, 1], abs=1e-6)  # opaque fill over its own stroke
    assert img[0, 0] == pytest.approx([0, 0, 0, 1], abs=1e-6)  # opaque stroke hides everything below
    # Without the third group: plain compositing.
    b2 = SceneBuilder(w, h)
    b2.group([b2.rect((0, 0), (4, 6))], fill=half_red)
    b2.group([b2.rect((2, 0), (6, 6))], fill=(0.0, 1.0, 0.0, 0.5))
    img2 = render(b2.build(), w, h, nx=2, ny=2, background=blue)["image"]
    assert img2[1, 0] == pytest.approx([*red_over, 1.0], abs=1e-6)
    assert img2[1, 3] == pytest.approx([*both, 1.0], abs=1e-6)
    # A transparent black background: alpha 0.5 and the paint's own RGB after division.
    img3 = render(b2.build(), w, h, nx=2, ny=2)["image"]
    assert img3[1, 0] == pytest.approx([1, 0, 0, 0.5], abs=1e-6)


def test_filters_normalise_and_agree_in_the_interior():
    # Whatever the filter, a pixel deep inside a uniform fill is exactly the paint
    # (the weights are normalised), and the total coverage is preserved up to edges.
    w = h = 24
    for ft, radius in [(pm.FilterType.box, 1.0), (pm.FilterType.tent, 1.5), (pm.FilterType.parabolic, 1.2),
                       (pm.FilterType.hann, 2.0)]:
        b = SceneBuilder(w, h)
        b.group([b.rect((6.3, 5.2), (17.8, 19.1))], fill=(0.3, 0.6, 0.9, 1.0))
        img = render(b.build(ft, radius), w, h, nx=4, ny=4, seed=9)["image"]
        assert img[12, 12] == pytest.approx([0.3, 0.6, 0.9, 1.0], abs=1e-5)
        assert img[..., 3].sum() == pytest.approx((17.8 - 6.3) * (19.1 - 5.2), rel=0.02), ft


def test_same_seed_repeats_and_outputs_accumulate():
    w = h = 12
    b = SceneBuilder(w, h)
    b.group([b.circle(4.3, (6.1, 5.7))], fill=RED)
    scene = b.build(pm.FilterType.tent, 1.0)
    a = render(scene, w, h, nx=2, ny=2, seed=11)["image"]
    again = render(scene, w, h, nx=2, ny=2, seed=11)["image"]
    other = render(scene, w, h, nx=2, ny=2, seed=12)["image"]
    np.testing.assert_allclose(a, again, atol=1e-6)
    assert np.abs(a - other).max() > 1e-3
    # Two calls into the same array add up.
    img = np.zeros((h, w, 4), np.float32)
    from conftest import fptr

    for _ in range(2):
        pm.render(scene, fptr(None), fptr(img), fptr(None), w, h, 2, 2, 11, fptr(None), fptr(None), fptr(None),
                  fptr(None), False, fptr(None), 0)
    np.testing.assert_allclose(img, 2 * a, atol=1e-5)


def test_zero_sized_image_and_no_outputs_do_nothing():
    b = SceneBuilder(8, 8)
    b.group([b.circle(3.0, (4.0, 4.0))], fill=RED)
    scene = b.build()
    for w, h, nx, ny in [(0, 8, 2, 2), (8, 0, 2, 2), (8, 8, 0, 2)]:
        out = render(scene, w, h, nx=nx, ny=ny)
        assert not out["image"].any()
    render(scene, 8, 8, image=False)  # nothing requested: returns at once
    assert scene.get_d_filter_radius() == 0.0


def test_one_thread_and_all_threads_agree():
    # The pool sizes itself from the affinity mask: pinning the process to one CPU
    # renders serially. Results may differ only by the order of the float additions.
    import os

    w = h = 33  # odd sizes: the blocks of 256 samples do not divide the image
    b = SceneBuilder(w, h)
    b.group([b.circle(11.3, (16.1, 15.7))], fill=(0.2, 0.7, 0.4, 0.8))
    b.group([b.rect((3.3, 4.1), (20.2, 12.9))], fill=(0.9, 0.1, 0.1, 0.6))
    scene = b.build(pm.FilterType.tent, 1.2)
    cpus = os.sched_getaffinity(0)
    many = render(scene, w, h, nx=3, ny=3, seed=21, d_image=0.5, d_translation=True)
    d_many = scene.get_d_filter_radius()
    os.sched_setaffinity(0, {min(cpus)})
    try:
        one = render(scene, w, h, nx=3, ny=3, seed=21, d_image=0.5, d_translation=True)
    finally:
        os.sched_setaffinity(0, cpus)
    d_one = scene.get_d_filter_radius() - d_many
    np.testing.assert_allclose(one["image"], many["image"], atol=1e-6)
    np.testing.assert_allclose(one["d_translation"], many["d_translation"], atol=1e-4, rtol=1e-4)
    assert d_one == pytest.approx(d_many, rel=1e-4, abs=1e-5)
