"""Images per minute for a batch of small fits: a Dask cluster of one worker, a Dask cluster
over all usable cores, and a plain Python loop calling ``fit`` per image with the renderer
on all cores. Run with the project's venv: ``.venv/bin/python bench/bench_batch_fit.py``.

The three runs use the same images and fit options, one after the other in this process,
so their ratios are comparable even on a busy machine; absolute rates are not."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from pelmorakit.batch import FitOptions, fit_many


def make_images(folder, count, size, seed=0):
    from PIL import Image
    rng = np.random.default_rng(seed)
    for i in range(count):
        a = np.full((size, size, 3), 255, np.uint8)
        for _ in range(3):
            x, y = rng.integers(0, size - size // 3, 2)
            a[y:y + size // 3, x:x + size // 3] = rng.integers(0, 256, 3)
        Image.fromarray(a).save(os.path.join(folder, f"img{i:03d}.png"))


LOOP = """
import glob, os, sys, time
from pelmorakit.batch import FitOptions, fit_image
folder, out, shapes, iters, size = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
options = FitOptions(shapes=shapes, iters=iters, size=size, scale=1)
start = time.perf_counter()
for p in sorted(glob.glob(os.path.join(folder, "*.png"))):
    stem = os.path.join(out, os.path.basename(p)[:-4])
    row = fit_image(p, stem + ".svg", stem + ".png", options, threads_per_fit=int(sys.argv[6]))
    assert row["status"] == "ok", row
print(time.perf_counter() - start)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--images", type=int, default=32)
    parser.add_argument("--size", type=int, default=32)
    parser.add_argument("--shapes", type=int, default=8)
    parser.add_argument("--iters", type=int, default=100)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    options = FitOptions(shapes=args.shapes, iters=args.iters, size=args.size, scale=1)
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "in")
        os.mkdir(folder)
        make_images(folder, args.images, args.size)
        results = []
        for label, workers in [("dask, 1 worker", 1), (f"dask, {cores} workers", cores)]:
            out = os.path.join(tmp, f"out{workers}")
            summary = fit_many([folder], out, options, workers=workers, threads_per_fit=1)
            assert summary.failed == 0, summary
            results.append((label, summary.seconds))
        # The loop runs in a fresh process so that the renderer's pool sizes itself to
        # every core, as a user's own script would.
        out = os.path.join(tmp, "loop")
        os.mkdir(out)
        env = dict(os.environ)
        env.pop("PELMORA_NUM_THREADS", None)
        seconds = float(subprocess.check_output(
            [sys.executable, "-c", LOOP, folder, out, str(args.shapes), str(args.iters),
             str(args.size), str(cores)], env=env, text=True).strip().splitlines()[-1])
        results.append((f"Python loop, renderer on {cores} threads", seconds))
    loop_seconds = results[-1][1]
    print(f"{args.images} images of {args.size}x{args.size}, {args.shapes} shapes, "
          f"{args.iters} iterations; load average {os.getloadavg()[0]:.1f}")
    print(f"{'run':<40}{'seconds':>9}{'images/min':>12}{'vs loop':>9}")
    for label, seconds in results:
        print(f"{label:<40}{seconds:>9.1f}{60 * args.images / seconds:>12.1f}"
              f"{loop_seconds / seconds:>8.2f}x")


if __name__ == "__main__":
    main()
