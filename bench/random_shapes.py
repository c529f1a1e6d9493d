"""The seeded random shapes the benchmarks draw: closed cubic blobs and translucent
colours, so that every benchmark script draws the same kind of scene."""
import numpy as np


def cubic_blob(rng, size):
    """Points of a closed path of n cubic segments (3 n points) around a random centre
    in a size x size canvas, and n."""
    n = int(rng.integers(4, 9))
    centre = rng.uniform(0, size, 2)
    radius = rng.uniform(0.02, 0.12) * size
    angles = np.sort(rng.uniform(0, 2 * np.pi, 3 * n))
    r = radius * rng.uniform(0.6, 1.4, 3 * n)
    return centre + np.stack([r * np.cos(angles), r * np.sin(angles)], axis=1), n


def random_rgba(rng):
    """RGB uniform in [0, 1], alpha in [0.5, 1]."""
    return np.array([*rng.uniform(0, 1, 3), rng.uniform(0.5, 1.0)])
