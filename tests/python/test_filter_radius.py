"""The filter-radius derivative is that of the expected image (the mean over seeds).

For the box filter all of it comes from samples crossing the support's edge. Where the
edge lies on stratum boundaries (radius 0.5 or 1 with these strata) the number N_q of
samples inside pixel q's support is the same for every seed and the expected image
has a kink: growing, a sample of an outside cell enters at x and changes the pixel by
(f(x) - I_q) / (N_q + 1); shrinking, the sample of the inside cell at x leaves, having
changed it by (f(x) - I_q,-c) / N_q, where E[I_q,-c] = (N_q E[I_q] - m_c) / (N_q - 1)
and m_c is the mean of f over that cell. The value is the mean of the two one-sided
derivatives (what a central difference sees), each an integral along the edge at n
samples per unit area. For a disc of constant colour every term is an area or a chord,
so this reference is independent of the renderer.

The other filters' weights vanish on the edge; for all four the value is also checked
against central differences of the expected image (paired seeds) on a scene without
shape edges, whose expected image is smooth in the radius.
"""
import numpy as np
import pytest

import pelmora as pm
from conftest import SceneBuilder, render

W, H = 16, 12
INSIDE = np.array([0.9, 0.2, 0.1, 1.0])
BACKGROUND = np.array([0.1, 0.5, 0.8, 1.0])
DISC = (4.37, 7.23, 5.81)  # radius, centre


def disc_weights():
    """Large where blurring the disc's edge changes L the same way on both sides."""
    yy, xx = np.mgrid[0:H, 0:W] + 0.5
    ring = np.tanh(2 * (np.hypot(xx - DISC[1], yy - DISC[2]) - DISC[0]))
    return ((INSIDE - BACKGROUND) * ring[..., None] + 0.2).astype(np.float32)


def disc_area(x0, x1, y0, y1, m=4000):
    radius, cx, cy = DISC
    x = x0 + (x1 - x0) * (np.arange(m) + 0.5) / m
    h = np.sqrt(np.clip(radius**2 - (x - cx) ** 2, 0, None))
    return np.clip(np.minimum(y1, cy + h) - np.maximum(y0, cy - h), 0, None).sum() * (x1 - x0) / m


def chord(a0, a1, centre_along, offset):
    """Length of [a0, a1] inside the disc on a line at `offset` from its centre."""
    if abs(offset) >= DISC[0]:
        return 0.0
    h = np.sqrt(DISC[0] ** 2 - offset**2)
    return max(0.0, min(a1, centre_along + h) - max(a0, centre_along - h))


def cell_means_along(side, fixed, a0, a1, n):
    """Sum over the inside cells along a side of (mean of f over the cell) x (1 / n)."""
    total = np.zeros(4)
    for j in range(int(round((a1 - a0) * n))):
        b0, b1 = a0 + j / n, a0 + (j + 1) / n
        c0, c1 = {"left": (fixed, fixed + 1 / n), "right": (fixed - 1 / n, fixed),
                  "top": (fixed, fixed + 1 / n), "bottom": (fixed - 1 / n, fixed)}[side]
        inside = disc_area(c0, c1, b0, b1, 200) if side in ("left", "right") else disc_area(b0, b1, c0, c1, 200)
        total += (INSIDE * inside + BACKGROUND * (1 / n**2 - inside)) * n**2 / n
    return total


def exact_box_expected_derivative(weights, r, n):
    _, cx0, cy0 = DISC
    density = n * n
    total = 0.0
    for qy in range(H):
        for qx in range(W):
            cx, cy = qx + 0.5, qy + 0.5
            x0, x1, y0, y1 = max(cx - r, 0), min(cx + r, W), max(cy - r, 0), min(cy + r, H)
            area = (x1 - x0) * (y1 - y0)
            inside = disc_area(x0, x1, y0, y1)
            mean = (INSIDE * inside + BACKGROUND * (area - inside)) / area
            count = density * area  # the same for every seed: the edge lies on stratum boundaries
            grow = shrink = 0.0
            # (side, coordinate, along-range, disc centre along, samples beyond, samples inside)
            for side, fixed, a0, a1, centre, beyond, within in [
                ("left", cx - r, y0, y1, cy0, cx - r > 0, cx - r >= 0),
                ("right", cx + r, y0, y1, cy0, cx + r < W, cx + r <= W),
                ("top", cy - r, x0, x1, cx0, cy - r > 0, cy - r >= 0),
                ("bottom", cy + r, x0, x1, cx0, cy + r < H, cy + r <= H),
            ]:
                in_disc = chord(a0, a1, centre, fixed - (cx0 if side in ("left", "right") else cy0))
                along = INSIDE * in_disc + BACKGROUND * (a1 - a0 - in_disc)  # integral of f on the side
                if beyond:
                    grow = grow + density * (along - (a1 - a0) * mean) / (count + 1)
                if within:
                    rest = ((a1 - a0) * count * mean - cell_means_along(side, fixed, a0, a1, n)) / (count - 1)
                    shrink = shrink + density * (along - rest) / count
            total += float(weights[qy, qx] @ (0.5 * (grow + shrink)))
    return total


@pytest.mark.parametrize("r, n", [(0.5, 2), (0.5, 4), (1.0, 4)])
def test_box_radius_derivative_is_that_of_the_expected_image(r, n):
    weights = disc_weights()
    seeds = 150
    values = []
    for seed in range(seeds):
        b = SceneBuilder(W, H)
        b.group([b.circle(DISC[0], DISC[1:])], fill=tuple(INSIDE))
        scene = b.build(pm.FilterType.box, r)
        render(scene, W, H, n, n, seed, background=tuple(BACKGROUND), image=False, d_image=weights)
        values.append(scene.get_d_filter_radius())
    got, se = np.mean(values), np.std(values, ddof=1) / np.sqrt(seeds)
    exact = exact_box_expected_derivative(weights, r, n)
    # Either one-sided derivative alone differs by about 1/N (6 % for n = 4 at r = 0.5,
    # 25 % for n = 2): many standard errors.
    assert abs(got - exact) <= 3 * se + 1e-3 * abs(exact), (got, se, exact)


def smooth_scene(filter_type, r, width, height, alpha=1.0):
    b = SceneBuilder(width, height)
    # Rings a few pixels wide: the filter visibly blurs them.
    stops = np.array([[1.0, 0.0, 0.2, 1.0], [0.1, 0.9, 0.4, 0.8], [0.9, 0.2, 0.1, 1.0], [0.1, 0.9, 0.4, 0.8],
                      [0.1, 0.2, 1.0, 0.5]])
    stops[:, 3] *= alpha
    paint = b.radial((0.49 * width, 0.48 * height), (0.39 * width, 0.41 * height), [0.0, 0.25, 0.5, 0.75, 1.0],
                     stops.tolist())
    b.group([b.rect((-2.0, -2.0), (width + 2.0, height + 2.0))], fill=paint)
    return b.build(filter_type, r)


@pytest.mark.parametrize(
    "filter_type, r, h, samples, seeds",
    [
        # Box images jump when a sample crosses the edge, so their differences need a
        # wide step and many samples to average the jumps; the others are continuous in r.
        (pm.FilterType.box, 0.5, 0.15, 8, 30),
        (pm.FilterType.box, 0.8, 0.15, 8, 30),
        (pm.FilterType.tent, 1.0, 0.01, 4, 30),
        (pm.FilterType.parabolic, 1.2, 0.01, 4, 30),
        (pm.FilterType.hann, 1.5, 0.01, 4, 30),
    ],
    ids=["box-0.5", "box-0.8", "tent", "parabolic", "hann"],
)
def test_radius_derivative_matches_differences_of_the_expected_image(filter_type, r, h, samples, seeds):
    width, height = 32, 24
    # L = sum(image * image_0) for a fixed image_0 of the scene: blurring lowers the
    # contrast everywhere, so the pixels' derivatives add up instead of cancelling.
    weights = render(smooth_scene(pm.FilterType.box, 0.5, width, height), width, height, 4, 4, 99)["image"]

    def loss(radius, seed):
        out = render(smooth_scene(filter_type, radius, width, height), width, height, samples, samples, seed)
        return float(np.sum(out["image"].astype(np.float64) * weights))

    diffs = []
    for seed in range(seeds):
        scene = smooth_scene(filter_type, r, width, height)
        render(scene, width, height, samples, samples, seed, image=False, d_image=weights)
        fd = (loss(r + h, seed) - loss(r - h, seed)) / (2 * h)
        diffs.append((scene.get_d_filter_radius(), fd))
    diffs = np.asarray(diffs)
    got, fd = diffs.mean(0)
    se = np.std(diffs[:, 0] - diffs[:, 1], ddof=1) / np.sqrt(seeds)
    assert abs(fd) > 0.3, "the test must exercise a non-zero derivative"
    assert abs(got - fd) <= 3 * se + 1e-2 * abs(fd), (got, fd, se)


def test_box_radius_derivative_over_a_background_that_varies_per_pixel():
    """At the kink (radius 0.5) a point of the support's edge is shaded twice, for the cell
    outside (over the neighbour's background) and the one inside (over the pixel's own).
    A checker background seen through a faint paint, and a loss that measures the
    checker's contrast, make the two differ; shading once for both doubles the value.
    The reference is the central difference of the expected image, extrapolated to a zero
    step (its error is linear in the step across the kink)."""
    width, height, n, seeds, h = 32, 24, 8, 60, 0.03
    yy, xx = np.mgrid[0:height, 0:width]
    odd = ((xx + yy) % 2 == 1)[..., None]
    background = np.where(odd, [0.9, 0.8, 0.1, 1.0], [0.1, 0.2, 0.7, 0.6]).astype(np.float32)
    weights = np.repeat(np.where(odd, 0.5, -0.5), 4, axis=2).astype(np.float32)

    def loss(radius, seed):
        out = render(smooth_scene(pm.FilterType.box, radius, width, height, alpha=0.3), width, height, n, n, seed,
                     background=background)
        return float(np.sum(out["image"].astype(np.float64) * weights))

    pairs = []
    for seed in range(seeds):
        scene = smooth_scene(pm.FilterType.box, 0.5, width, height, alpha=0.3)
        render(scene, width, height, n, n, seed, background=background, image=False, d_image=weights)
        fd = [(loss(0.5 + s, seed) - loss(0.5 - s, seed)) / (2 * s) for s in (h, h / 2)]
        pairs.append((scene.get_d_filter_radius(), 2 * fd[1] - fd[0]))
    pairs = np.asarray(pairs)
    got, ref = pairs.mean(0)
    se = np.std(pairs[:, 0] - pairs[:, 1], ddof=1) / np.sqrt(seeds)
    assert abs(ref) > 10, "the test must exercise a non-zero derivative"
    assert abs(got - ref) <= 3 * se + 2e-2 * abs(ref), (got, ref, se)
