"""Signed distances from render for every shape kind, ellipses included, against an
independent reference (the outline sampled densely, carried to the canvas and searched
by brute force), and the distance and prefiltered derivatives of ellipses and paths
against central finite differences."""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, fptr, render

W, H = 24, 20
ANGLE = 0.5
# A similarity (rotation, uniform scale, translation): shape-space and canvas-space
# nearest points coincide, so the brute-force reference in canvas space applies.
SIMILARITY = np.array([[1.2 * np.cos(ANGLE), -1.2 * np.sin(ANGLE), 12.0],
                       [1.2 * np.sin(ANGLE), 1.2 * np.cos(ANGLE), 9.0],
                       [0.0, 0.0, 1.0]])
CUBIC_BLOB = [[-6, 0], [-6, -6], [5, -7], [6, 0], [7, 5], [-2, 7]]  # two closed cubics


def dense_outline(kind, params, n=20000):
    t = np.linspace(0.0, 1.0, n, endpoint=False)
    if kind == "ellipse":
        (rx, ry), (cx, cy) = params
        return np.stack([cx + rx * np.cos(2 * np.pi * t), cy + ry * np.sin(2 * np.pi * t)], 1)
    if kind == "rect":
        (x0, y0), (x1, y1) = params
        corners = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]])
        return np.concatenate([a + (b - a) * t[:, None] for a, b in zip(corners[:-1], corners[1:])])
    p = np.asarray(params, float)
    segments = [p[[0, 1, 2, 3]], p[[3, 4, 5, 0]]]
    s = t[:, None]
    return np.concatenate([(1 - s) ** 3 * a + 3 * (1 - s) ** 2 * s * b + 3 * (1 - s) * s ** 2 * c + s ** 3 * d
                           for a, b, c, d in segments])


def to_canvas(m, pts):
    h = np.c_[pts, np.ones(len(pts))] @ m.T
    return h[:, :2] / h[:, 2:]


def add_shape(b, kind, params, stroke_width=0.0):
    if kind == "ellipse":
        return b.ellipse(*params, stroke_width=stroke_width)
    if kind == "rect":
        return b.rect(*params, stroke_width=stroke_width)
    return b.path(params, [2, 2], closed=True, stroke_width=stroke_width)


SHAPES = [("ellipse", ((7.0, 2.5), (0.5, -0.5))),
          ("ellipse", ((4.0, 4.0004), (0.0, 0.0))),   # nearly circular
          ("ellipse", ((8.0, 0.3), (0.0, 1.0))),      # thin
          ("rect", ((-5.0, -3.0), (4.0, 5.0))),
          ("path", CUBIC_BLOB)]


@pytest.mark.parametrize("kind, params", SHAPES, ids=["ellipse", "near-circle", "thin-ellipse", "rect", "cubic-path"])
def test_signed_distance_at_caller_positions_matches_brute_force(kind, params):
    b = SceneBuilder(W, H)
    b.group([add_shape(b, kind, params)], fill=(1, 0, 0, 1), transform=SIMILARITY)
    scene = b.build()
    rng = np.random.default_rng(3)
    positions = rng.uniform([0, 0], [W, H], (200, 2)).astype(np.float32)
    positions[0] = to_canvas(SIMILARITY, np.array([[0.3, 0.2]]))[0]  # at (or next to) a centre
    sdf = render(scene, W, H, image=False, sdf=True, eval_positions=positions)["sdf"]

    outline = to_canvas(SIMILARITY, dense_outline(kind, params))
    unsigned = np.min(np.hypot(positions[:, None, 0] - outline[None, :, 0],
                               positions[:, None, 1] - outline[None, :, 1]), axis=1)
    assert np.all(np.isfinite(sdf))
    np.testing.assert_allclose(np.abs(sdf), unsigned, atol=2e-2)
    # Negative exactly inside the fill: compare with the rendered coverage at the same points.
    inside = render(scene, W, H, image=False, sdf=True, prefilter=False,
                    eval_positions=positions)["sdf"] < 0
    assert inside.any() and (~inside).any()
    np.testing.assert_array_equal(np.sign(sdf[unsigned > 0.05]), np.where(inside, -1, 1)[unsigned > 0.05])


def test_stroked_ellipse_distance_is_to_the_outline():
    b = SceneBuilder(W, H)
    b.group([b.ellipse((7.0, 3.0), (12.0, 10.0), stroke_width=1.0)], stroke=(0, 0, 0, 1))
    scene = b.build()
    positions = np.array([[12.0, 10.0], [12.0, 3.0], [20.0, 10.0], [12.0, 13.5]], np.float32)
    sdf = render(scene, W, H, image=False, sdf=True, eval_positions=positions)["sdf"]
    # The distance to the outline itself, whatever the stroke width, and never negative for
    # a group without a fill.
    np.testing.assert_allclose(sdf, [3.0, 4.0, 1.0, 0.5], atol=1e-4)


def ellipse_scene(p, stroke=False):
    """p = (rx, ry, cx, cy, shape_to_canvas entries 0, 1, 3, 4)."""
    b = SceneBuilder(W, H)
    m = np.array([[p[4], p[5], 11.0], [p[6], p[7], 10.0], [0, 0, 1]])
    shape = b.ellipse((p[0], p[1]), (p[2], p[3]), stroke_width=0.8 if stroke else 0.0)
    if stroke:
        b.group([shape], stroke=(0.2, 0.4, 0.9, 1.0), transform=m)
    else:
        b.group([shape], fill=(0.2, 0.4, 0.9, 1.0), transform=m)
    return b.build()


def path_scene(p, kinds=(2, 2), stroke=False):
    b = SceneBuilder(W, H)
    pts = np.asarray(p, float).reshape(-1, 2)
    shape = b.path(pts, list(kinds), closed=True, stroke_width=0.7 if stroke else 0.0)
    paint = (0.9, 0.5, 0.1, 1.0)
    b.group([shape], fill=None if stroke else paint, stroke=paint if stroke else None, transform=SIMILARITY)
    return b.build()


# Closed paths of every segment kind, each with its end points in the parameters: a
# quadratic and its closing line, a cubic and its closing line, a triangle.
QUAD_AND_LINE = [[-6, 3], [0, -9], [6, 3]]
CUBIC_AND_LINE = [[-6, 3], [-3, -7], [3, -7], [6, 3]]
TRIANGLE = [[-6, 3], [0, -6], [6, 3]]


def d_ellipse_and_transform(scene):
    e = scene.get_d_shape(0).as_ellipse()
    m = np.zeros(9, np.float32)
    scene.get_d_shape_group(0).copy_to(fptr(m))
    return np.array([e.radius.x, e.radius.y, e.center.x, e.center.y, m[0], m[1], m[3], m[4]])


def d_path_points(scene):
    path = scene.get_d_shape(0).as_path()
    out = np.zeros(2 * path.num_points, np.float32)
    path.copy_to(fptr(out), pm.float_ptr(0))
    return out


ELLIPSE = [6.0, 3.5, 0.4, -0.3, 1.1, -0.35, 0.4, 0.95]
RNG = np.random.default_rng(11)
D_IMAGE = RNG.uniform(-1, 1, (H, W, 4)).astype(np.float32)
# Caller positions off the ellipse's medial axis (where the interior distance has a kink).
EVAL = np.array([[22.0, 10.0], [11.0, 1.0], [2.0, 17.0], [18.0, 16.0], [5.0, 4.0], [14.5, 11.5]], np.float32)
D_EVAL = np.array([0.7, -0.4, 1.1, 0.3, -0.9, 0.5], np.float32)


def fd_gradient(make, params, loss, h=1e-3):
    g = []
    for i in range(len(params)):
        vals = []
        for s in (1, -1):
            p = np.array(params, float)
            p[i] += s * h
            vals.append(loss(make(p)))
        g.append((vals[0] - vals[1]) / (2 * h))
    return np.array(g)


def sdf_loss(scene):
    return float(np.dot(D_EVAL, render(scene, W, H, image=False, sdf=True, eval_positions=EVAL)["sdf"]))


# An opaque background keeps the composited alpha at 1: over transparent black a sample's
# colour jumps from 0 to the paint's colour as its coverage leaves 0 (the colour is
# divided by alpha), a step that central differences would straddle.
BACKGROUND = (0.3, 0.6, 0.2, 1.0)


def prefiltered_loss(scene):
    image = render(scene, W, H, nx=2, ny=2, prefilter=True, background=BACKGROUND)["image"]
    return float(np.sum(D_IMAGE.astype(np.float64) * image))


@pytest.mark.parametrize("stroke", [False, True], ids=["filled", "stroked"])
def test_ellipse_distance_derivatives_at_caller_positions(stroke):
    make = lambda p: ellipse_scene(p, stroke)  # noqa: E731
    scene = make(np.array(ELLIPSE))
    render(scene, W, H, image=False, d_sdf=D_EVAL, eval_positions=EVAL)
    np.testing.assert_allclose(d_ellipse_and_transform(scene), fd_gradient(make, ELLIPSE, sdf_loss),
                               rtol=1e-2, atol=3e-3)


def closed_path_case(name, points, kinds, stroke):
    make = lambda p: path_scene(p, kinds, stroke)  # noqa: E731
    return pytest.param(make, np.ravel(points), d_path_points, id=f"{name}-{'stroke' if stroke else 'fill'}")


@pytest.mark.parametrize("make, params, read", [
    pytest.param(lambda p: ellipse_scene(p), ELLIPSE, d_ellipse_and_transform, id="ellipse-fill"),
    pytest.param(lambda p: ellipse_scene(p, stroke=True), ELLIPSE, d_ellipse_and_transform, id="ellipse-stroke"),
    pytest.param(path_scene, np.ravel(CUBIC_BLOB), d_path_points, id="cubic-path"),
    *[closed_path_case(name, points, kinds, stroke)
      for name, points, kinds in [("quadratic-line", QUAD_AND_LINE, (1, 0)), ("cubic-line", CUBIC_AND_LINE, (2, 0)),
                                  ("triangle", TRIANGLE, (0, 0, 0))]
      for stroke in (False, True)],
])
def test_prefiltered_shape_derivatives(make, params, read):
    scene = make(np.array(params, float))
    render(scene, W, H, nx=2, ny=2, prefilter=True, image=False, d_image=D_IMAGE, background=BACKGROUND)
    fd = fd_gradient(make, params, prefiltered_loss)
    assert np.abs(fd).max() > 0.1
    np.testing.assert_allclose(read(scene), fd, rtol=2e-2, atol=1e-2)


def test_stroked_ellipse_covers_its_band_area():
    # For a half-width s below the smallest radius of curvature (b²/a), the band between
    # the two offset curves of an ellipse has area exactly 2·s·perimeter.
    a, b_, s = 9.0, 6.0, 1.2
    t = np.linspace(0.0, 2 * np.pi, 20000, endpoint=False)  # periodic: the plain mean is exact enough
    perimeter = 2 * np.pi * np.mean(np.hypot(a * np.sin(t), b_ * np.cos(t)))
    b = SceneBuilder(32, 32)
    b.group([b.ellipse((a, b_), (16.3, 15.8), stroke_width=s)], stroke=(0, 0, 0, 1))
    alpha = render(b.build(), 32, 32, nx=8, ny=8)["image"][..., 3]
    assert alpha.sum() == pytest.approx(2 * s * perimeter, rel=5e-3)


def segment_distances(points, segments):
    """Exact (float64) distance from each point to the nearest of the segments (a, b)."""
    best = np.full(len(points), np.inf)
    for a, b in segments:
        a, b = np.asarray(a, float), np.asarray(b, float)
        e = b - a
        den = e @ e
        t = np.zeros(len(points)) if den == 0 else np.clip((points - a) @ e / den, 0.0, 1.0)
        best = np.minimum(best, np.hypot(*(a + t[:, None] * e - points).T))
    return best


def polygon(*corners):
    return [(corners[i], corners[(i + 1) % len(corners)]) for i in range(len(corners))]


DEGENERATE = [
    # (name, add the shape, its outline as segments). Zero-length edges once gave a NaN
    # closest point that won every comparison: every distance of the scene was NaN.
    ("zero-height-rect", lambda b: b.rect((1.0, 3.0), (6.0, 3.0)), polygon((1.0, 3.0), (6.0, 3.0))),
    ("zero-width-rect", lambda b: b.rect((4.0, 1.0), (4.0, 7.0)), polygon((4.0, 1.0), (4.0, 7.0))),
    ("point-rect", lambda b: b.rect((4.0, 4.0), (4.0, 4.0)), [((4.0, 4.0), (4.0, 4.0))]),
    ("path-with-repeated-point",
     lambda b: b.path([(2, 2), (2, 2), (9, 2), (9, 9), (2, 9)], [0, 0, 0, 0, 0], closed=True),
     polygon((2.0, 2.0), (9.0, 2.0), (9.0, 9.0), (2.0, 9.0))),
]


@pytest.mark.parametrize("name, add, outline", DEGENERATE, ids=[c[0] for c in DEGENERATE])
def test_distances_to_degenerate_outlines_are_exact(name, add, outline):
    b = SceneBuilder(W, H)
    b.group([add(b)], fill=(1, 0, 0, 1))
    b.group([b.circle(2.0, (18.0, 14.0))], fill=(0, 0, 1, 1))  # farther away from most positions
    scene = b.build()
    positions = np.random.default_rng(5).uniform([0, 0], [10, 10], (100, 2)).astype(np.float32)
    sdf = render(scene, W, H, image=False, sdf=True, eval_positions=positions)["sdf"]
    reference = np.minimum(segment_distances(positions.astype(float), outline),
                           np.abs(np.hypot(positions[:, 0] - 18.0, positions[:, 1] - 14.0) - 2.0))
    np.testing.assert_allclose(np.abs(sdf), reference, atol=1e-4)
    # The per-pixel image and the distance derivatives are finite too.
    out = render(scene, W, H, nx=2, ny=2, image=False, sdf=True, d_sdf=1.0, d_translation=True)
    assert np.isfinite(out["sdf"]).all() and np.isfinite(out["d_translation"]).all()


FAR_SHAPES = [("circle", lambda b: b.circle(3.0, (5.0, 6.0))),
              ("ellipse", lambda b: b.ellipse((7.0, 2.5), (5.0, 6.0))),
              ("rect", lambda b: b.rect((1.0, 2.0), (9.0, 10.0))),
              ("path", lambda b: b.path([(5, 0), (11, 6), (5, 12), (-1, 6)], [0, 0, 0, 0], closed=True))]


@pytest.mark.parametrize("name, add", FAR_SHAPES, ids=[c[0] for c in FAR_SHAPES])
def test_distances_to_far_positions_do_not_overflow(name, add):
    # Squared lengths of far offsets overflow single precision (1e20 squared); the
    # distance itself fits and must come out. Far away every outline is at its centre
    # (5, 6) to within its size, which is below the float resolution there.
    b = SceneBuilder(W, H)
    b.group([add(b)], fill=(1, 0, 0, 1))
    scene = b.build()
    positions = np.array([[1e20, 1e20], [-3e19, 5.0], [7.0, 1e30], [3e37, -3e37]], np.float32)
    out = render(scene, W, H, image=False, sdf=True, d_sdf=np.ones(len(positions)), eval_positions=positions)
    p = positions.astype(float)
    np.testing.assert_allclose(out["sdf"], np.hypot(p[:, 0] - 5.0, p[:, 1] - 6.0), rtol=1e-6)
