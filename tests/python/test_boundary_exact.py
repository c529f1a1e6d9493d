"""Boundary derivatives against the exact boundary integral, on and off the pixel grid.

For a shape of constant colour over an opaque background and L = sum(G * image), the
derivative of the expected image with respect to a shape parameter is the integral
along the outline of (inside colour - outside colour) . G_f(x) times the boundary's
normal velocity, where G_f(x) = sum_q G_q w_q(x) is the derivative image spread back
through the filter (the weights integrate to 1 and every pixel receives the same
number of samples, so the normalisation is the sample density). On a support edge of
a box filter the weight is the mean of its two sides: a boundary lying along it has a
kink, and the mean is the symmetric derivative a central difference measures.

Outlines that touch or run along pixel grid lines (integer centre and radius, integer
rectangle sides) are the cases that once came out biased.
"""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, d_circle, d_rect, render

SIZE = 32
SAMPLES = 8  # per pixel and axis
SEEDS = 24
INSIDE = np.array([0.9, 0.2, 0.1, 1.0])
BACKGROUND = np.array([0.1, 0.5, 0.8, 1.0])


def derivative_image():
    """A positive smooth field with plane waves, so the integral has no cancellation
    but neighbouring pixels still differ."""
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:SIZE, 0:SIZE] / SIZE
    g = np.zeros((SIZE, SIZE, 4))
    for c in range(4):
        for _ in range(3):
            fx, fy, ph = rng.uniform(0.5, 2.5), rng.uniform(0.5, 2.5), rng.uniform(0, 2 * np.pi)
            g[..., c] += rng.uniform(-1, 1) * np.cos(2 * np.pi * (fx * xx + fy * yy) + ph)
    return (1.0 + 0.3 * g).astype(np.float32)


G = derivative_image()


def axis_weight(filter_type, r, d):
    d = np.abs(d)
    if filter_type == pm.FilterType.box:
        return np.where(d < r, 1.0, np.where(d == r, 0.5, 0.0)) / (2 * r)
    assert filter_type == pm.FilterType.tent
    return np.clip(r - d, 0.0, None) / (r * r)


def jump_density(filter_type, r, px, py):
    """(inside - outside) . G_f at the points (px, py)."""
    g = np.zeros(px.shape + (4,))
    bx, by = np.floor(px).astype(int), np.floor(py).astype(int)
    ri = int(np.ceil(r))  # the footprint of a point in pixel (bx, by)
    for dy in range(-ri, ri + 1):
        for dx in range(-ri, ri + 1):
            qx, qy = bx + dx, by + dy
            w = axis_weight(filter_type, r, qx + 0.5 - px) * axis_weight(filter_type, r, qy + 0.5 - py)
            g += w[..., None] * G[qy, qx]
    return g @ (INSIDE - BACKGROUND)


def exact_circle(filter_type, r, radius, cx, cy, m=100_000):
    """d/d(radius, centre x, centre y): the normal velocities are 1, n.x and n.y."""
    t = (np.arange(m) + 0.5) / m * 2 * np.pi
    v = jump_density(filter_type, r, cx + radius * np.cos(t), cy + radius * np.sin(t))
    return np.array([v.mean(), (v * np.cos(t)).mean(), (v * np.sin(t)).mean()]) * 2 * np.pi * radius


def exact_rect(filter_type, r, x0, y0, x1, y1, m=50_000):
    """d/d(p_min.x, p_min.y, p_max.x, p_max.y): each side moves along its normal."""
    s = (np.arange(m) + 0.5) / m
    ys, xs = y0 + (y1 - y0) * s, x0 + (x1 - x0) * s
    def side(px, py, length):
        return jump_density(filter_type, r, np.broadcast_to(px, s.shape), np.broadcast_to(py, s.shape)).mean() * length

    return np.array([-side(x0, ys, y1 - y0), -side(xs, y0, x1 - x0), side(x1, ys, y1 - y0), side(xs, y1, x1 - x0)])


CASES = [
    # (id, shape, parameters, filter)
    ("circle-on-grid-box", "circle", (10.0, 16.0, 16.0), (pm.FilterType.box, 0.5)),
    ("circle-off-grid-box", "circle", (10.37, 15.71, 16.23), (pm.FilterType.box, 0.5)),
    ("circle-on-grid-tent", "circle", (10.0, 16.0, 16.0), (pm.FilterType.tent, 1.0)),
    ("circle-off-grid-tent", "circle", (10.37, 15.71, 16.23), (pm.FilterType.tent, 1.0)),
    ("rect-on-grid-box", "rect", (7.0, 9.0, 23.0, 22.0), (pm.FilterType.box, 0.5)),
    ("rect-on-grid-tent", "rect", (7.0, 9.0, 23.0, 22.0), (pm.FilterType.tent, 1.0)),
    ("rect-off-grid-box", "rect", (7.3, 8.6, 22.8, 21.45), (pm.FilterType.box, 0.5)),
]


@pytest.mark.parametrize("shape, params, filt", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_boundary_derivative_matches_exact_integral(shape, params, filt):
    grads = []
    for seed in range(SEEDS):
        b = SceneBuilder(SIZE, SIZE)
        if shape == "circle":
            b.group([b.circle(params[0], params[1:])], fill=tuple(INSIDE))
        else:
            b.group([b.rect(params[:2], params[2:])], fill=tuple(INSIDE))
        scene = b.build(*filt)
        render(scene, SIZE, SIZE, SAMPLES, SAMPLES, seed, background=tuple(BACKGROUND), image=False, d_image=G)
        grads.append(d_circle(scene, 0) if shape == "circle" else d_rect(scene, 0))
    grads = np.asarray(grads, np.float64)
    got, se = grads.mean(0), grads.std(0, ddof=1) / np.sqrt(SEEDS)
    exact = exact_circle(*filt, *params) if shape == "circle" else exact_rect(*filt, *params)
    # 1e-3 of the largest component, plus the sampling error (about 5e-4 of it here).
    tol = 1e-3 * np.abs(exact).max() + 3 * se
    assert np.all(np.abs(got - exact) <= tol), f"\n got   {got}\n exact {exact}\n se    {se}"
