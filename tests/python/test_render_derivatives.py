"""Interior derivatives of render against central finite differences of the loss
L = sum(d_image * image) (+ sum(d_sdf * sdf)), with a fixed seed so both sides see the
same sample positions. Only parameters the boundary pass does not touch are compared
in the ordinary mode (paints, background, filter radius, and the translation in an
image that no boundary crosses); in prefiltered mode and for distances the shape
parameters are interior too."""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, d_circle, d_fill_constant, d_linear, d_rect, render

W, H = 12, 10
RNG = np.random.default_rng(1234)
D_IMAGE = RNG.uniform(-1, 1, (H, W, 4)).astype(np.float32)
D_SDF = RNG.uniform(-1, 1, (H, W)).astype(np.float32)


def loss(out):
    total = 0.0
    if out["image"] is not None:
        total += float(np.dot(D_IMAGE.reshape(-1).astype(np.float64), out["image"].reshape(-1)))
    if out["sdf"] is not None:
        total += float(np.dot(D_SDF.reshape(-1).astype(np.float64), out["sdf"].reshape(-1)))
    return total


def finite_differences(make, params, h, **kw):
    grads = []
    for i in range(len(params)):
        vals = []
        for s in (+1, -1):
            p = np.array(params, np.float64)
            p[i] += s * h
            vals.append(loss(render(make(p), W, H, **kw)))
        grads.append((vals[0] - vals[1]) / (2 * h))
    return np.array(grads)


def backward(make, params, through_sdf=False, **kw):
    scene = make(np.array(params, np.float64))
    out = render(scene, W, H, d_image=None if through_sdf else D_IMAGE, d_sdf=D_SDF if through_sdf else None, **kw)
    return scene, out


def check(analytic, fd, rtol, atol):
    np.testing.assert_allclose(analytic, fd, rtol=rtol, atol=atol)
    assert np.abs(fd).max() > 10 * atol, "the test must exercise a non-zero derivative"


def circle_scene(p, filter_type=pm.FilterType.box, radius=0.5, background_alpha=None):
    """p = (fill r, g, b, a, circle radius, centre x, centre y)."""
    b = SceneBuilder(W, H)
    b.group([b.circle(p[4], (p[5], p[6]))], fill=tuple(p[:4]))
    return b.build(filter_type, radius)


CIRCLE = [0.9, 0.3, 0.2, 0.7, 3.7, 5.6, 4.7]
BG = (0.1, 0.5, 0.8, 0.6)


def test_constant_paint_colour():
    kw = dict(nx=3, ny=3, seed=5, background=BG)
    scene, _ = backward(circle_scene, CIRCLE, **kw)
    fd = finite_differences(lambda p: circle_scene(np.concatenate([p, CIRCLE[4:]])), CIRCLE[:4], 1e-2, **kw)
    check(d_fill_constant(scene, 0), fd, rtol=2e-3, atol=1e-4)


def test_background_directional_derivative():
    kw = dict(nx=3, ny=3, seed=8)
    bg = RNG.uniform(0.1, 0.9, (H, W, 4)).astype(np.float32)
    direction = RNG.uniform(-1, 1, (H, W, 4)).astype(np.float32)
    scene = circle_scene(CIRCLE)
    out = render(scene, W, H, background=bg, d_image=D_IMAGE, d_background=True, **kw)
    analytic = float(np.sum(out["d_background"].astype(np.float64) * direction))
    h = 1e-2
    lp = loss(render(scene, W, H, background=bg + h * direction, **kw))
    lm = loss(render(scene, W, H, background=bg - h * direction, **kw))
    assert analytic == pytest.approx((lp - lm) / (2 * h), rel=2e-3, abs=1e-4)
    # Pixels the opaque part does not cover pass their derivative straight through.
    assert np.abs(out["d_background"]).max() > 0.1


def gradient_scene(p):
    """p = (begin x, begin y, end x, end y, middle stop offset, middle stop r, g, b, a)."""
    b = SceneBuilder(W, H)
    colors = [[1.0, 0.0, 0.2, 1.0], list(p[5:9]), [0.1, 0.2, 1.0, 0.5]]
    grad = b.linear((p[0], p[1]), (p[2], p[3]), [0.0, p[4], 1.0], colors)
    # Covers the whole image: no boundary inside it.
    b.group([b.rect((-2.0, -2.0), (W + 2.0, H + 2.0))], fill=grad)
    return b.build(pm.FilterType.tent, 1.0)


GRADIENT = [1.3, 2.1, 10.2, 7.4, 0.45, 0.2, 0.9, 0.4, 0.8]


def test_linear_gradient_ends_stops_and_translation():
    kw = dict(nx=2, ny=2, seed=3)
    scene, out = backward(gradient_scene, GRADIENT, d_translation=True, **kw)
    ends, offsets, colors = d_linear(scene, 0, 3)
    analytic = np.concatenate([ends, [offsets[1]], colors[1]])
    fd = finite_differences(gradient_scene, GRADIENT, 1e-3, **kw)
    # Every sample whose gradient coordinate the middle offset passes has a kink in
    # its colour, so the offset's difference quotient is only good to a few percent.
    check(np.delete(analytic, 4), np.delete(fd, 4), rtol=5e-3, atol=2e-3)
    assert analytic[4] == pytest.approx(fd[4], rel=3e-2)
    # Translation: moving begin and end together.
    h = 1e-3
    for axis in (0, 1):
        vals = []
        for s in (+1, -1):
            p = np.array(GRADIENT)
            p[axis] += s * h
            p[2 + axis] += s * h
            vals.append(loss(render(gradient_scene(p), W, H, **kw)))
        fd_t = (vals[0] - vals[1]) / (2 * h)
        assert out["d_translation"][..., axis].sum() == pytest.approx(fd_t, rel=5e-3, abs=2e-3)
        assert out["d_translation"][..., axis].sum() == pytest.approx(ends[axis] + ends[2 + axis], rel=1e-4,
                                                                       abs=1e-4)


@pytest.mark.parametrize(
    "filter_type, radius, prefilter",
    [
        (pm.FilterType.tent, 1.3, True),
        (pm.FilterType.parabolic, 1.1, True),
        (pm.FilterType.hann, 1.7, True),
        (pm.FilterType.hann, 1.3, False),
    ],
    ids=["tent", "parabolic", "hann", "hann-jittered"],
)
def test_filter_radius(filter_type, radius, prefilter):
    # The weights must vanish continuously at the support's edge for the image to be
    # differentiable in the radius. Tent and parabolic weights still have a kink there,
    # which jittered samples cross at random, so those two use the stratum centres;
    # Hann is smooth at the edge and is also checked with jitter.
    kw = dict(nx=2, ny=2, seed=4, prefilter=prefilter)

    def make(r):
        b = SceneBuilder(W, H)
        grad = b.linear((1.3, 2.1), (10.2, 7.4), [0.0, 1.0], [[1.0, 0.0, 0.2, 1.0], [0.1, 0.2, 1.0, 0.5]])
        b.group([b.rect((-2.0, -2.0), (W + 2.0, H + 2.0))], fill=grad)
        b.group([b.circle(3.1, (6.2, 4.9))], fill=(0.2, 0.9, 0.1, 0.8))
        return b.build(filter_type, r[0])

    scene, _ = backward(make, [radius], **kw)
    fd = finite_differences(make, [radius], 1e-2, **kw)
    check(np.array([scene.get_d_filter_radius()]), fd, rtol=5e-3, atol=1e-3)


def test_box_filter_radius_derivative_is_zero_with_prefiltering():
    # A box filter only rescales all weights of a pixel alike: with samples at fixed
    # stratum centres the normalised image does not change with the radius (away from
    # the support's edge). With jittered samples the expected image does change, as
    # samples enter the support (test_filter_radius.py).
    b = SceneBuilder(W, H)
    b.group([b.circle(3.1, (6.2, 4.9))], fill=(0.2, 0.9, 0.1, 0.8))
    scene = b.build(pm.FilterType.box, 0.8)
    render(scene, W, H, nx=2, ny=2, seed=2, d_image=D_IMAGE, prefilter=True)
    assert abs(scene.get_d_filter_radius()) < 1e-3


def test_prefiltered_shape_and_paint_derivatives():
    kw = dict(nx=2, ny=2, prefilter=True)
    scene, _ = backward(circle_scene, CIRCLE, **kw)
    fd = finite_differences(circle_scene, CIRCLE, 1e-3, **kw)
    analytic = np.concatenate([d_fill_constant(scene, 0), d_circle(scene, 0)])
    check(analytic, fd, rtol=1e-2, atol=2e-3)


def rect_scene(p):
    b = SceneBuilder(W, H)
    b.group([b.rect((p[0], p[1]), (p[2], p[3]))], fill=(0.2, 0.6, 0.9, 1.0))
    return b.build()


def medial_axis_clearance(p_min, p_max, nx, ny):
    """Smallest gap between the nearest and the second-nearest edge over the stratum
    centres inside the rect: the interior distance has a kink where two edges are
    equally near (the diagonals from the corners and the middle line), and a central
    difference straddling it averages the two sides instead of giving a derivative."""
    xs = (np.arange(W * nx) + 0.5) / nx
    ys = (np.arange(H * ny) + 0.5) / ny
    x, y = np.meshgrid(xs, ys)
    d = np.sort(np.stack([x - p_min[0], y - p_min[1], p_max[0] - x, p_max[1] - y]), axis=0)
    inside = d[0] > 0
    return float((d[1] - d[0])[inside].min())


def test_prefiltered_rect_corners():
    # All four corners lie in the image, so samples fall in every corner region outside
    # (closest point a vertex) and near every corner inside.
    kw = dict(nx=2, ny=2, prefilter=True)
    params = [2.4, 1.6, 9.1, 7.7]
    h = 1e-3
    assert medial_axis_clearance(params[:2], params[2:], 2, 2) > 20 * h
    scene, _ = backward(rect_scene, params, **kw)
    fd = finite_differences(rect_scene, params, h, **kw)
    check(d_rect(scene, 0), fd, rtol=1e-2, atol=2e-3)


@pytest.mark.parametrize("filled", [True, False], ids=["filled", "stroked"])
def test_signed_distance_derivatives(filled):
    def make(p):
        b = SceneBuilder(W, H)
        c = b.circle(p[0], (p[1], p[2]), stroke_width=0.5)
        if filled:
            b.group([c], fill=(1.0, 0.0, 0.0, 1.0))
        else:
            b.group([c], stroke=(1.0, 0.0, 0.0, 1.0))
        return b.build()

    params = [3.4, 5.3, 4.6]
    kw = dict(nx=2, ny=2, seed=6, image=False, sdf=True)
    scene, _ = backward(make, params, through_sdf=True, **kw)
    fd = finite_differences(make, params, 1e-3, **kw)
    check(d_circle(scene, 0), fd, rtol=1e-2, atol=2e-3)


def test_signed_distance_values_and_evaluation_mode():
    b = SceneBuilder(W, H)
    b.group([b.circle(3.0, (6.0, 5.0))], fill=(1.0, 0.0, 0.0, 1.0))
    scene = b.build()
    positions = np.array([[6.0, 5.0], [6.0, 2.5], [11.5, 5.0], [0.25, 0.25]], np.float32)
    out = render(scene, W, H, image=False, sdf=True, eval_positions=positions)
    exact = np.hypot(positions[:, 0] - 6.0, positions[:, 1] - 5.0) - 3.0
    np.testing.assert_allclose(out["sdf"], exact, atol=1e-4)
    # Image mode: the mean over the pixel's samples (prefiltered: the stratum centres).
    img = render(scene, W, H, nx=1, ny=1, image=False, sdf=True, prefilter=True)["sdf"]
    c = np.arange(W) + 0.5
    centre = np.hypot(c[None, :] - 6.0, (np.arange(H) + 0.5)[:, None] - 5.0) - 3.0
    np.testing.assert_allclose(img, centre, atol=1e-4)
    # Evaluation-mode derivative: one distance per position, weight 1.
    d = np.array([1.0], np.float32)
    render(scene, W, H, image=False, d_sdf=d, eval_positions=positions[1:2])
    # At (6, 2.5), inside: d(-dist)/d(radius) = +1 ... distance 0.5 inside, dL/dr = -(-1) * 1.
    dr = d_circle(scene, 0)
    assert dr[0] == pytest.approx(-1.0, abs=1e-4)
