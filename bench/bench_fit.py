"""The bundled fit (pelmora-fit's defaults: 16 cubic paths, 64 x 64 target, 300 steps)
with sampled and with exact coverage: final loss, wall time, and the time at which the
exact fit first reaches the sampled fit's final loss.

Usage:  PYTHONPATH=<module dir>:python python bench/bench_fit.py [iterations]
"""
import sys
import time

import numpy as np

from pelmorakit.cli import bundled_target
from pelmorakit.fit import fit
from pelmorakit.image import load_png
from pelmorakit.render import render


def run(target, coverage, iterations, samples=2):
    stamps = []
    t0 = time.perf_counter()
    result = fit(target, num_shapes=16, iterations=iterations, samples=samples, coverage=coverage,
                 callback=lambda it, loss: stamps.append(time.perf_counter() - t0))
    return np.array(result.losses), np.array(stamps), result.scene


def true_loss(scene, target):
    """The fitted scene's loss from a converged image (sampled, 16 x 16 per pixel)."""
    image = render(scene, target.shape[1], target.shape[0], samples=16, background=(1, 1, 1, 1))
    return float(np.mean((image[..., :3].astype(np.float64) - target[..., :3]) ** 2))


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    target = load_png(bundled_target(), size=(64, 64))
    # The loss each step sees is that of the image it renders; for the sampled fit it
    # carries the noise of 2 x 2 samples, so the goal is the sampled fit's final scene
    # rendered with 16 x 16 samples. The exact fit's step losses are noise-free.
    if target.shape[2] == 4:
        target = target[..., :3] * target[..., 3:] + (1 - target[..., 3:])
    sampled, t_sampled, scene_sampled = run(target, "sampled", iterations)
    exact, t_exact, scene_exact = run(target, "exact", iterations)
    goal = true_loss(scene_sampled, target)
    reached = np.nonzero(exact <= goal)[0]
    print(f"sampled 2x2: loss {sampled[0]:.5f} -> {sampled[-10:].mean():.5f} (mean of last 10 steps; "
          f"converged image {goal:.5f}) in {t_sampled[-1]:.2f} s ({1e3 * t_sampled[-1] / iterations:.1f} ms/step)")
    print(f"exact:       loss {exact[0]:.5f} -> {exact[-1]:.5f} (converged image "
          f"{true_loss(scene_exact, target):.5f}) in {t_exact[-1]:.2f} s ({1e3 * t_exact[-1] / iterations:.1f} ms/step)")
    if reached.size:
        i = reached[0]
        print(f"exact reaches the sampled final loss at step {i + 1}, after {t_exact[i]:.2f} s "
              f"({t_exact[i] / t_sampled[-1]:.2f} x the sampled fit's time)")
    else:
        print("exact does not reach the sampled final loss")


if __name__ == "__main__":
    main()
