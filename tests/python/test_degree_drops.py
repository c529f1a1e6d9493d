"""Segments whose closest-point polynomial loses its leading terms or has a double root:
straight cubics with control points at the thirds, degree-raised quadratics, cubics with
coincident control points (both on an end point among them), quadratics whose control
point lies on the chord; each exactly, and moved 1e-6 and 1e-3 away. Each is compared
with the same geometry written with fewer degrees (a line or a quadratic) for stroke
coverage and prefiltered images, with a dense-sampling distance for signed distances,
and with central finite differences for the distance derivatives. The README's scene
with its two degree-raised cubics is rendered against the same scene written with
quadratics and with a dense polyline."""
from math import comb

import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, fptr, render

W, H = 40, 24
INK = (0.1, 0.2, 0.7, 1.0)
BACKGROUND = (0.9, 0.8, 0.3, 1.0)  # opaque: the prefiltered colour stays continuous


def lerp(a, b, s):
    return [a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])]


def raised(p0, m, p3):
    """The quadratic p0, m, p3 written as a cubic."""
    return [p0, lerp(p0, m, 2 / 3), lerp(p3, m, 2 / 3), p3]


# name: (degenerate segment, the same curve with fewer degrees)
SEGMENTS = {
    "straight-cubic": ([[4, 6], [14, 10], [24, 14], [34, 18]], [[4, 6], [34, 18]]),
    "raised-quadratic": (raised([4, 18], [19, -2], [35, 17]), [[4, 18], [19, -2], [35, 17]]),
    "coincident-controls": ([[5, 16], [5, 16], [33, 7], [33, 7]], [[5, 16], [33, 7]]),
    "coincident-end-controls": ([[5, 16], [5, 16], [5, 16], [33, 7]], [[5, 16], [33, 7]]),
    # Both controls on the end point, as drawing programs write straight pieces (the
    # quintic has a double root at t = 1; the stroke covered 42 of 95 px).
    "controls-on-the-end": ([[30.179, 7.025], [4.708, 21.257], [4.708, 21.257], [4.708, 21.257]],
                            [[30.179, 7.025], [4.708, 21.257]]),
    "quadratic-chord-midpoint": ([[4, 6], [19, 12], [34, 18]], [[4, 6], [34, 18]]),
    "quadratic-on-chord": ([[4, 6], [9, 8], [34, 18]], [[4, 6], [34, 18]]),
}
OFFSETS = [0.0, 1e-6, 1e-3]  # how far the first control point moves off the degenerate case


def segment(name, offset):
    pts = np.array(SEGMENTS[name][0], float)
    pts[1] += offset * np.array([0.6, 0.8])
    return pts


def kind(pts):
    return len(pts) - 2  # 2 points: line, 3: quadratic, 4: cubic


def stroked(pts, stroke_width=1.5, fill=None, use_distance_approx=False):
    b = SceneBuilder(W, H)
    b.group([b.path(pts, [kind(pts)], closed=False, stroke_width=stroke_width,
                    use_distance_approx=use_distance_approx)], fill=fill, stroke=INK)
    return b.build()


def bezier(pts, t):
    n = len(pts) - 1
    return sum((comb(n, k) * (1 - t) ** (n - k) * t ** k)[:, None] * pts[k] for k in range(n + 1))


CASES = [pytest.param(n, o, id=f"{n}-{o:g}") for n in SEGMENTS for o in OFFSETS]


@pytest.mark.parametrize("name, offset", CASES)
def test_stroke_and_prefiltered_images_match_the_lower_degree_curve(name, offset):
    pts = segment(name, offset)
    reference = np.array(SEGMENTS[name][1], float)
    got = render(stroked(pts), W, H, nx=4, ny=4)["image"][..., 3]
    want = render(stroked(reference), W, H, nx=4, ny=4)["image"][..., 3]
    # The band and its round caps: about 2 * 1.5 * length + pi * 1.5^2.
    assert want.sum() > 60
    assert abs(got.sum() - want.sum()) < 0.5, (got.sum(), want.sum())
    assert np.abs(got - want).max() <= 1 / 16 + 1e-6  # at most one sample of sixteen differs
    got = render(stroked(pts), W, H, nx=2, ny=2, prefilter=True, background=BACKGROUND)["image"]
    want = render(stroked(reference), W, H, nx=2, ny=2, prefilter=True, background=BACKGROUND)["image"]
    np.testing.assert_allclose(got, want, atol=2e-3)


EVAL = np.random.default_rng(4).uniform([0, 0], [W, H], (120, 2)).astype(np.float32)


@pytest.mark.parametrize("name, offset", CASES)
def test_distances_match_dense_sampling(name, offset):
    pts = segment(name, offset)
    sdf = render(stroked(pts), W, H, image=False, sdf=True, eval_positions=EVAL)["sdf"]
    curve = bezier(pts.astype(np.float32).astype(float), np.linspace(0, 1, 40001))
    brute = np.min(np.hypot(EVAL[:, None, 0] - curve[None, :, 0], EVAL[:, None, 1] - curve[None, :, 1]), axis=1)
    np.testing.assert_allclose(sdf, brute, atol=2e-4)


D_EVAL = np.random.default_rng(5).uniform(-1, 1, len(EVAL)).astype(np.float32)
# With both controls on the end point, moving one off it grows a hook past the end: the
# distances of points beyond the end have a kink there (the one-sided differences
# disagree by a factor of up to four), which central differences cannot check.
SMOOTH_CASES = [c for c in CASES if c.values[0] != "controls-on-the-end"]


@pytest.mark.parametrize("name, offset", SMOOTH_CASES)
def test_distance_derivatives_match_finite_differences(name, offset):
    pts = segment(name, offset)
    scene = stroked(pts)
    render(scene, W, H, image=False, d_sdf=D_EVAL, eval_positions=EVAL)
    d_path = scene.get_d_shape(0).as_path()
    got = np.zeros(2 * len(pts), np.float32)
    d_path.copy_to(fptr(got), pm.float_ptr(0))

    def loss(p):
        return float(np.dot(D_EVAL, render(stroked(p.reshape(-1, 2)), W, H, image=False, sdf=True,
                                           eval_positions=EVAL)["sdf"]))

    h = 1e-2
    x = pts.reshape(-1)
    fd = np.array([(loss(x + h * e) - loss(x - h * e)) / (2 * h) for e in np.eye(len(x))])
    assert np.all(np.isfinite(got))
    np.testing.assert_allclose(got, fd, rtol=2e-2, atol=2e-2)


def test_square_of_straight_cubics_has_exact_signed_distances():
    # Four straight cubics with control points at the thirds: signed distances are the
    # analytic ones of the square (centre -40, 5 outside an edge, 5 beyond a corner).
    corners = np.array([[20, 20], [100, 20], [100, 100], [20, 100]], float)
    pts = np.concatenate([[a, a + (b - a) / 3, a + 2 * (b - a) / 3] for a, b in zip(corners, np.roll(corners, -1, 0))])
    b = SceneBuilder(120, 120)
    b.group([b.path(pts, [2] * 4, closed=True)], fill=INK)
    positions = np.array([[60, 60], [60, 15], [105, 60], [23, 50], [104, 104]], np.float32)
    sdf = render(b.build(), 120, 120, image=False, sdf=True, eval_positions=positions)["sdf"]
    np.testing.assert_allclose(sdf, [-40, 5, 5, -3, 4 * np.sqrt(2)], atol=1e-4)


@pytest.mark.parametrize("name", ["quadratic-chord-midpoint", "quadratic-on-chord"])
def test_straight_quadratics_under_the_approximate_distance(name):
    # The approximation's implicit conic degenerates for collinear control points;
    # such segments get the exact closest point instead of losing their stroke.
    pts = segment(name, 0.0)
    got = render(stroked(pts, use_distance_approx=True), W, H, nx=4, ny=4)["image"][..., 3]
    want = render(stroked(np.array(SEGMENTS[name][1], float)), W, H, nx=4, ny=4)["image"][..., 3]
    assert abs(got.sum() - want.sum()) < 0.5, (got.sum(), want.sum())
    sdf = render(stroked(pts, use_distance_approx=True), W, H, image=False, sdf=True, eval_positions=EVAL)["sdf"]
    exact = render(stroked(pts), W, H, image=False, sdf=True, eval_positions=EVAL)["sdf"]
    np.testing.assert_allclose(sdf, exact, atol=1e-4)


# ---- the README example --------------------------------------------------------------

README_BLOB = [[10, 40], [20, 30], [30, 30], [40, 40], [30, 50], [20, 50]]  # two raised quadratics


def readme_scene(blob_kind):
    """The README's "Build a scene" example; blob_kind says how the blob is written:
    "cubic" exactly as in the README, "quadratic" as the two quadratics the cubics raise,
    "lines" as a dense polyline of the same curve."""
    import pelmorakit as pk

    scene = pk.Scene(64, 64)
    scene.add(pk.Rect((0, 0), (64, 64)),
              fill=pk.LinearGradient((0, 0), (0, 64), [0, 1], [[0.2, 0.4, 0.8, 1], [1, 1, 1, 1]]))
    scene.add(pk.Circle(10.0, (44, 20)), fill=(1.0, 0.8, 0.2, 1.0))
    p = np.array(README_BLOB, float)
    if blob_kind == "cubic":
        points, kinds = p, [2, 2]
    else:
        quads = [[p[0], p[0] + 1.5 * (p[1] - p[0]), p[3]], [p[3], p[3] + 1.5 * (p[4] - p[3]), p[0]]]
        if blob_kind == "quadratic":
            points, kinds = np.array([quads[0][0], quads[0][1], quads[1][0], quads[1][1]]), [1, 1]
        else:
            t = np.linspace(0, 1, 400, endpoint=False)
            points = np.concatenate([bezier(np.array(q), t) for q in quads])
            kinds = [0] * len(points)
    blob = pk.Path(points, num_control_points=kinds, stroke_width=2.0)
    scene.add(blob, fill=(0.1, 0.6, 0.3, 0.9), stroke=(0, 0, 0, 1), transform=[[1, 0.2, 0], [0, 1, 0], [0, 0, 1]])
    return scene


def test_readme_example_draws_its_stroke():
    import pelmorakit as pk

    image = pk.render(readme_scene("cubic"), 64, 64, samples=4)
    for other, atol in [("quadratic", 1e-6), ("lines", 0.02)]:
        np.testing.assert_allclose(image, pk.render(readme_scene(other), 64, 64, samples=4), atol=atol, err_msg=other)
    # The black stroke itself: pixels on the outline are dark, not the blob's green.
    b = SceneBuilder(64, 64)
    pts = np.array(README_BLOB, float)
    b.group([b.path(pts, [2, 2], closed=True, stroke_width=2.0)], stroke=(0, 0, 0, 1),
            transform=[[1, 0.2, 0], [0, 1, 0], [0, 0, 1]])
    stroke_alpha = render(b.build(), 64, 64, nx=4, ny=4)["image"][..., 3]
    outline = np.concatenate([bezier(np.array([pts[0], 1.5 * pts[1] - 0.5 * pts[0], pts[3]]), np.linspace(0, 1, 2001)),
                              bezier(np.array([pts[3], 1.5 * pts[4] - 0.5 * pts[3], pts[0]]), np.linspace(0, 1, 2001))])
    outline[:, 0] += 0.2 * outline[:, 1]  # the group's shear
    perimeter = np.sum(np.hypot(*np.diff(outline, axis=0).T))
    assert stroke_alpha.sum() == pytest.approx(2 * 2.0 * perimeter, rel=0.05)


@pytest.mark.parametrize("name, kinds, closed", [
    ("line", [0], False), ("two lines", [0, 0], False), ("closed lines", [0, 0], True),
    ("quadratic", [1], False), ("cubic", [2], False), ("point rect", None, False)])
def test_zero_length_outlines_draw_the_stroke_disc(name, kinds, closed):
    """Every outline of zero length, whatever its segment kinds, draws the round dot of its
    stroke (area pi r^2), the disc the boundary pass samples for it."""
    b = SceneBuilder(W, W)
    r = 3.0
    if kinds is None:
        s = b.rect([20.3, 19.6], [20.3, 19.6], stroke_width=r)
    else:
        count = sum(k + 1 for k in kinds) + (0 if closed else 1)
        s = b.path([[20.3, 19.6]] * count, kinds, closed=closed, stroke_width=r)
    b.group([s], stroke=b.constant(INK))
    area = render(b.build(), W, W, nx=16, ny=16)["image"][..., 3].sum()
    assert area == pytest.approx(np.pi * r * r, rel=5e-3)
