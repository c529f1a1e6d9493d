"""A batch of renders in one pelmorakit.torch.render_batch call against a Python loop of
pelmorakit.torch.render calls stacked with torch.stack, forward and forward plus backward,
in one run (ratios; the two sides alternate so that machine load hits both alike).

Usage:  PYTHONPATH=<dir with the pelmora module>:python python bench/bench_batch.py [--quick]

This is not a test: it asserts nothing. It needs PyTorch (the test command installs it).
"""
import sys
import time

import numpy as np
import torch

import pelmorakit as pk
import pelmorakit.torch as pkt
from pelmorakit.fit import initial_scene


def drawing(size, shapes, seed):
    rng = np.random.default_rng(seed)
    target = rng.uniform(0, 1, (size, size, 3))
    return pkt.Drawing(initial_scene(target, shapes, seed=seed), trainable={"points", "color"})


def loop(scenes, size, seeds):
    return torch.stack([pkt.render(s, size, size, seed=sd) for s, sd in zip(scenes, seeds)])


def batch(scenes, size, seeds):
    return pkt.render_batch(scenes, size, size, seeds=seeds)


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    quick = "--quick" in sys.argv
    repeats = 3 if quick else 7
    cases = [(32, 8, 16), (64, 16, 8), (128, 32, 4)]
    if quick:
        cases = cases[:2]
    print(f"{'image':>9} {'shapes':>6} {'B':>3} {'pass':>17} {'loop ms':>9} {'batch ms':>9} "
          f"{'speed-up':>8}")
    for size, shapes, b in cases:
        drawings = [drawing(size, shapes, seed) for seed in range(b)]
        seeds = list(range(b))
        for label, backward in (("forward", False), ("forward+backward", True)):
            def run(render):
                scenes = [d.scene() for d in drawings]
                images = render(scenes, size, seeds)
                if backward:
                    images.sum().backward()

            run(loop), run(batch)  # warm up
            t_loop = t_batch = float("inf")
            for _ in range(repeats):
                t_loop = min(t_loop, best_of(lambda: run(loop), 1))
                t_batch = min(t_batch, best_of(lambda: run(batch), 1))
            print(f"{size:>4}x{size:<4} {shapes:>6} {b:>3} {label:>17} {1e3 * t_loop:>9.2f} "
                  f"{1e3 * t_batch:>9.2f} {t_loop / t_batch:>7.2f}x")


if __name__ == "__main__":
    main()
