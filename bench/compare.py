"""Side-by-side comparison in one run: pelmora against Cairo (cairocffi) and Skia
(skia-python) on fixed seeded 512 x 512 scenes, plus the bundled fit's time per
iteration.

For every scene it prints the time of each renderer, its RMSE against a converged
reference (pelmora with 16 x 16 jittered samples per pixel, box filter: the exact pixel
coverage that Cairo and Skia approximate) and the ratios to Cairo's single-threaded
time. pelmora runs with one thread and with every thread of the process; Cairo and Skia
draw on one thread (their CPU rasterisers are single-threaded). Images are composited
over white so that straight and premultiplied alpha compare alike.

Usage:  PYTHONPATH=<dir with the pelmora module>:python python bench/compare.py [--quick]

Timings are the best of several rounds, each of which runs Cairo, Skia and pelmora's
forward and forward+backward once in turn, so that the ratios compare runs taken at the
same moments; the load average is printed with them because the machine may be shared. This is not a test: it asserts nothing.
"""
import argparse
import os
import time

# numpy's BLAS threads spin after each call and would take cores from the renderers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from pelmorakit import fit as kit_fit  # noqa: E402
from pelmorakit.render import _call, make_options  # noqa: E402
from random_shapes import cubic_blob, random_rgba  # noqa: E402
from pelmorakit.scene import (Circle, Filter, LinearGradient, ModuleScene, Path,  # noqa: E402
                              Scene, ShapeGroup)

SIZE = 512
WHITE = (1.0, 1.0, 1.0, 1.0)


# ---------------------------------------------------------------------------------------
# Scenes: a pelmorakit Scene each, drawn by all three renderers.

def scene_paths(seed, stroked):
    """256 closed cubic paths, filled or stroked 4 px wide."""
    rng = np.random.default_rng(seed)
    s = Scene(SIZE, SIZE)
    for i in range(256):
        pts, n = cubic_blob(rng, SIZE)
        s.shapes.append(Path(pts, [2] * n, is_closed=True, stroke_width=4.0 if stroked else 0.0))
        paint = random_rgba(rng)
        s.groups.append(ShapeGroup([i], fill=None if stroked else paint, stroke=paint if stroked else None))
    return s


def scene_circles():
    rng = np.random.default_rng(7)
    s = Scene(SIZE, SIZE)
    for i in range(256):
        s.shapes.append(Circle(float(rng.uniform(5, 60)), rng.uniform(0, SIZE, 2)))
        s.groups.append(ShapeGroup([i], fill=random_rgba(rng)))
    return s


def scene_gradients():
    rng = np.random.default_rng(11)
    s = Scene(SIZE, SIZE)
    for i in range(64):
        pts, n = cubic_blob(rng, SIZE)
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        paint = LinearGradient(lo, hi, [0.0, 0.5, 1.0], np.stack([random_rgba(rng) for _ in range(3)]))
        s.shapes.append(Path(pts, [2] * n, is_closed=True))
        s.groups.append(ShapeGroup([i], fill=paint))
    return s


SCENES = [("filled paths", lambda: scene_paths(2024, False)), ("stroked paths", lambda: scene_paths(2025, True)),
          ("circles", scene_circles), ("gradients", scene_gradients)]


# ---------------------------------------------------------------------------------------
# Thread control: the module reads PELMORA_NUM_THREADS at every call; older modules
# sized their pool from the calling thread's CPU affinity mask at every call, so both
# are set.

def set_threads(n):
    os.environ["PELMORA_NUM_THREADS"] = str(n)
    cpus = sorted(ALL_CPUS)
    os.sched_setaffinity(0, set(cpus[:n]))


ALL_CPUS = os.sched_getaffinity(0)


def best_time(f, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


# ---------------------------------------------------------------------------------------
# pelmora

class Pelmora:
    def __init__(self, scene):
        self.ms = ModuleScene(scene, Filter("box", 0.5))

    def options(self, n, seed=1):
        return make_options(SIZE, SIZE, samples=n, seed=seed, filter=Filter("box", 0.5),
                            background=WHITE)

    def forward(self, n, seed=1):
        image = np.zeros((SIZE, SIZE, 4), np.float32)
        _call(self.ms, self.options(n, seed), image=image)
        return image

    def forward_backward(self, n):
        opts = self.options(n)
        image = np.zeros((SIZE, SIZE, 4), np.float32)
        _call(self.ms, opts, image=image)
        d_image = np.full((SIZE, SIZE, 4), 1e-3, np.float32)
        _call(self.ms, opts, d_image=d_image, d_background=np.zeros((SIZE, SIZE, 4), np.float32),
              d_translation=np.zeros((SIZE, SIZE, 2), np.float32))


# ---------------------------------------------------------------------------------------
# Cairo and Skia draw the same scene description.

def _segments(path):
    """(start, c1, c2, end) cubic control points of a closed path of cubic segments."""
    pts = np.asarray(path.points, np.float64)
    n = len(pts) // 3
    for k in range(n):
        yield pts[3 * k], pts[3 * k + 1], pts[3 * k + 2], pts[(3 * k + 3) % len(pts)]


def _stops(paint):
    return zip(np.asarray(paint.offsets, float), np.asarray(paint.colors, float))


def cairo_draw(scene):
    import cairocffi as cairo
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, SIZE, SIZE)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    for grp in scene.groups:
        shape = scene.shapes[grp.shape_ids[0]]
        if isinstance(shape, Circle):
            ctx.new_path()
            ctx.arc(float(shape.center[0]), float(shape.center[1]), float(shape.radius), 0, 2 * np.pi)
        else:
            ctx.new_path()
            first = True
            for p0, c1, c2, p3 in _segments(shape):
                if first:
                    ctx.move_to(*p0)
                    first = False
                ctx.curve_to(*c1, *c2, *p3)
            ctx.close_path()
        paint = grp.fill if grp.fill is not None else grp.stroke
        if isinstance(paint, LinearGradient):
            src = cairo.LinearGradient(*map(float, paint.begin), *map(float, paint.end))
            for off, c in _stops(paint):
                src.add_color_stop_rgba(off, *c)
            ctx.set_source(src)
        else:
            ctx.set_source_rgba(*np.asarray(paint, float))
        if grp.fill is not None:
            ctx.fill()
        else:
            ctx.set_line_width(shape.stroke_width)
            ctx.stroke()
    surface.flush()
    return surface


def cairo_image(scene):
    surface = cairo_draw(scene)
    a = np.frombuffer(surface.get_data(), np.uint8).reshape(SIZE, SIZE, 4).astype(np.float32) / 255
    return a[..., [2, 1, 0]]  # BGRA, opaque over white


def skia_draw(scene):
    import skia
    surface = skia.Surface(SIZE, SIZE)
    canvas = surface.getCanvas()
    canvas.clear(skia.ColorWHITE)
    for grp in scene.groups:
        shape = scene.shapes[grp.shape_ids[0]]
        paint_spec = grp.fill if grp.fill is not None else grp.stroke
        paint = skia.Paint(AntiAlias=True)
        if isinstance(paint_spec, LinearGradient):
            paint.setShader(skia.GradientShader.MakeLinear(
                points=[tuple(map(float, paint_spec.begin)), tuple(map(float, paint_spec.end))],
                colors=[skia.Color4f(*map(float, c)).toColor() for _, c in _stops(paint_spec)],
                positions=[float(o) for o, _ in _stops(paint_spec)]))
        else:
            paint.setColor4f(skia.Color4f(*map(float, np.asarray(paint_spec, float))))
        if grp.fill is None:
            paint.setStyle(skia.Paint.kStroke_Style)
            paint.setStrokeWidth(float(shape.stroke_width))
            paint.setStrokeJoin(skia.Paint.kRound_Join)
            paint.setStrokeCap(skia.Paint.kRound_Cap)
        if isinstance(shape, Circle):
            canvas.drawCircle(float(shape.center[0]), float(shape.center[1]), float(shape.radius), paint)
        else:
            path = skia.Path()
            first = True
            for p0, c1, c2, p3 in _segments(shape):
                if first:
                    path.moveTo(*map(float, p0))
                    first = False
                path.cubicTo(*map(float, c1), *map(float, c2), *map(float, p3))
            path.close()
            canvas.drawPath(path, paint)
    surface.flushAndSubmit()
    return surface


def skia_image(scene):
    a = skia_draw(scene).toarray(colorType=__import__("skia").kRGBA_8888_ColorType)
    return a[..., :3].astype(np.float32) / 255


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a[..., :3], np.float64) - b[..., :3]) ** 2)))


# ---------------------------------------------------------------------------------------

def alternating_best(timed, rounds):
    """Best time of each (threads, function) pair over rounds that run every pair once,
    in turn: on a shared machine each ratio's two terms then see the same moments
    instead of runs minutes apart."""
    best = [float("inf")] * len(timed)
    for _ in range(rounds):
        for i, (threads, f) in enumerate(timed):
            set_threads(threads)
            best[i] = min(best[i], best_time(f, 1))
    set_threads(len(ALL_CPUS))
    return best


def bench_scene(name, scene, args, rows):
    pel = Pelmora(scene)
    every = len(ALL_CPUS)
    set_threads(every)
    ref = pel.forward(16, seed=12345)
    # Cairo and Skia draw on one thread wherever the scheduler puts it; pelmora's
    # one-thread runs are pinned to the first CPU.
    timed = [(every, lambda: cairo_draw(scene)), (every, lambda: skia_draw(scene)),
             (every, lambda: pel.forward(2)), (every, lambda: pel.forward(4)),
             (every, lambda: pel.forward_backward(4)), (1, lambda: pel.forward(4))]
    t_cairo, t_skia, t2, t4, t4b, t4_one = alternating_best(timed, args.repeats)
    t2_one, t4b_one = alternating_best([(1, lambda: pel.forward(2)), (1, lambda: pel.forward_backward(4))], 1)
    e_cairo, e_skia = rmse(cairo_image(scene), ref), rmse(skia_image(scene), ref)
    e2, e4 = rmse(pel.forward(2), ref), rmse(pel.forward(4), ref)
    rows.append((name, "Cairo", "1", "forward", t_cairo, e_cairo, t_cairo))
    rows.append((name, "Skia", "1", "forward", t_skia, e_skia, t_cairo))
    for threads, (a, b, c) in (("1", (t2_one, t4_one, t4b_one)), (str(every), (t2, t4, t4b))):
        rows.append((name, "pelmora 2x2", threads, "forward", a, e2, t_cairo))
        rows.append((name, "pelmora 4x4", threads, "forward", b, e4, t_cairo))
        rows.append((name, "pelmora 4x4", threads, "fwd+bwd", c, float("nan"), t_cairo))


def bench_fit(args, rows):
    from PIL import Image
    target = np.asarray(Image.open(os.path.join(os.path.dirname(kit_fit.__file__), "data",
                                                "target.png")).convert("RGB"), np.float64) / 255
    iters = 20
    for threads in sorted({1, 2, len(ALL_CPUS)}):
        set_threads(threads)
        t = best_time(lambda: kit_fit.fit(target, iterations=iters), 2) / iters
        rows.append(("bundled fit", f"{target.shape[1]}x{target.shape[0]}", str(threads), "per iter", t,
                     float("nan"), float("nan")))
    set_threads(len(ALL_CPUS))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="first scene and the fit only")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scenes", default="", help="comma-separated scene names to run")
    args = parser.parse_args()
    print(f"threads available: {len(ALL_CPUS)}; load average before: {os.getloadavg()}")
    rows = []
    chosen = SCENES[:1] if args.quick else SCENES
    if args.scenes:
        chosen = [s for s in SCENES if s[0] in args.scenes.split(",")]
    for name, make in chosen:
        bench_scene(name, make(), args, rows)
    bench_fit(args, rows)
    header = (f"{'scene':14s} {'renderer':14s} {'thr':>3s} {'pass':9s} {'ms':>9s} {'RMSE':>8s} "
              f"{'x Cairo':>8s}")
    print(header)
    print("-" * len(header))
    for name, who, thr, kind, t, err, t_cairo in rows:
        print(f"{name:14s} {who:14s} {thr:>3s} {kind:9s} {t * 1e3:9.2f} {err:8.4f} {t / t_cairo:8.2f}")
    by_key = {(r[0], r[1], r[2], r[3]): r[4] for r in rows}
    print("\nratios")
    for name, _ in chosen:
        n = str(len(ALL_CPUS))
        fwd, fb = by_key[(name, "pelmora 4x4", n, "forward")], by_key[(name, "pelmora 4x4", n, "fwd+bwd")]
        one = by_key[(name, "pelmora 4x4", "1", "forward")]
        print(f"{name:14s} fwd 4x4 all / Cairo {fwd / by_key[(name, 'Cairo', '1', 'forward')]:6.2f}   "
              f"fwd+bwd / fwd {fb / fwd:5.2f}   speed-up all/1 {one / fwd:5.2f}")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
