"""Render throughput on a few fixed scenes: nanoseconds per pixel sample for the
forward pass, for forward plus backward (d_render_image given: interior derivatives
and the boundary pass) and, as the interior-only reference, forward plus backward in
prefiltered mode (no boundary pass there), first on every CPU and then on one.

Usage:  PYTHONPATH=<dir with the pelmora module> python bench/bench_render.py [--quick]

The pool sizes itself from the process's CPU affinity mask, so the single-thread
figures come from pinning this process to one CPU (os.sched_setaffinity, the same as
running under `taskset -c 0`); the workers of the next render call inherit the mask.
This is not a test: it asserts nothing and takes about a minute.
"""
import os
import sys
import time

import numpy as np

import pelmora as pm
from random_shapes import cubic_blob


def fptr(a):
    return pm.float_ptr(0 if a is None else a.ctypes.data)


class Builder:
    def __init__(self, size):
        self.size = size
        self.shapes, self.groups, self.keep = [], [], []

    def hold(self, *objs):
        self.keep.extend(objs)
        return objs[0]

    def add_path(self, points, kinds, color, stroke_width=0.0, stroke=False):
        pts = self.hold(np.ascontiguousarray(points, np.float32).reshape(-1))
        ks = self.hold(np.ascontiguousarray(kinds, np.int32))
        path = self.hold(pm.Path(pm.int_ptr(ks.ctypes.data), fptr(pts), pm.float_ptr(0), len(ks), len(pts) // 2,
                                 True, False))
        self.add(pm.Shape(pm.ShapeType.path, path.get_ptr(), stroke_width), color, stroke)

    def add_circle(self, radius, center, color):
        c = self.hold(pm.Circle(radius, pm.Vector2f(*center)))
        self.add(pm.Shape(pm.ShapeType.circle, c.get_ptr(), 0.0), color, False)

    def add(self, shape, color, stroke):
        self.hold(shape)
        ids = self.hold(np.array([len(self.shapes)], np.int32))
        self.shapes.append(shape)
        paint = self.hold(pm.Constant(pm.Vector4f(*color)))
        m = self.hold(np.eye(3, dtype=np.float32).reshape(-1))
        none = pm.void_ptr(0)
        fill, stroke_paint = (none, paint.get_ptr()) if stroke else (paint.get_ptr(), none)
        self.groups.append(self.hold(pm.ShapeGroup(pm.int_ptr(ids.ctypes.data), 1, pm.ColorType.constant, fill,
                                                   pm.ColorType.constant, stroke_paint, False, fptr(m))))

    def build(self, filter_type=pm.FilterType.box, radius=0.5):
        return pm.Scene(self.size, self.size, self.shapes, self.groups, pm.Filter(filter_type, radius), False, 0)


def random_cubic_blob(rng, size):
    """A closed path of 4-8 cubic segments around a random centre."""
    pts, n = cubic_blob(rng, size)
    return pts, [2] * n


def random_color(rng):
    return (*rng.uniform(0, 1, 3), float(rng.uniform(0.5, 1.0)))


def scene_cubic_paths(size=512, count=256, stroke=False):
    rng = np.random.default_rng(2024)
    b = Builder(size)
    for _ in range(count):
        pts, kinds = random_cubic_blob(rng, size)
        b.add_path(pts, kinds, random_color(rng), stroke_width=2.0 if stroke else 0.0, stroke=stroke)
    return b.build()


def scene_circles(size=512, count=64):
    rng = np.random.default_rng(7)
    b = Builder(size)
    for _ in range(count):
        b.add_circle(float(rng.uniform(5, 60)), rng.uniform(0, size, 2), random_color(rng))
    return b.build(pm.FilterType.tent, 1.0)


def run(scene, size, n, mode):
    img = np.zeros((size, size, 4), np.float32)
    d_img = np.full((size, size, 4), 0.25, np.float32) if mode != "forward" else None
    t0 = time.perf_counter()
    pm.render(scene, fptr(None), fptr(img), fptr(None), size, size, n, n, 1, fptr(None), fptr(d_img), fptr(None),
              fptr(None), mode == "prefiltered-backward", fptr(None), 0)
    return time.perf_counter() - t0


def measure(scene, size, n, mode, repeats):
    best = min(run(scene, size, n, mode) for _ in range(repeats))
    return best * 1e9 / (size * size * n * n)


def main():
    quick = "--quick" in sys.argv
    cases = [
        ("256 filled cubic paths, 512x512, 4x4", scene_cubic_paths(), 512, 4),
        ("256 stroked cubic paths, 512x512, 2x2", scene_cubic_paths(stroke=True), 512, 2),
        ("64 circles, tent r=1, 512x512, 2x2", scene_circles(), 512, 2),
    ]
    if quick:
        cases = cases[:1]
    modes = ["forward", "backward", "prefiltered-backward"]
    all_cpus = os.sched_getaffinity(0)
    print(f"CPUs in affinity mask: {len(all_cpus)}")
    header = f"{'scene':42s} {'mode':22s} {'ns/sample all':>14s} {'ns/sample 1':>12s} {'speed-up':>9s}"
    print(header)
    print("-" * len(header))
    for name, scene, size, n in cases:
        for mode in modes:
            many = measure(scene, size, n, mode, 3)
            os.sched_setaffinity(0, {min(all_cpus)})
            try:
                one = measure(scene, size, n, mode, 1)
            finally:
                os.sched_setaffinity(0, all_cpus)
            print(f"{name:42s} {mode:22s} {many:14.1f} {one:12.1f} {one / many:9.2f}", flush=True)


if __name__ == "__main__":
    main()
