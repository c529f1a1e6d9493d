"""Exact coverage side by side with Cairo and Skia on four 512 x 512 scenes.

For each scene (over a white background): the error of every renderer against a
converged reference (mean absolute difference of RGBA over all pixels, and the same after
rounding our floats to 8 bits as Cairo and Skia store them), and the time of one forward render:
pelmora exact on every CPU and on one, Cairo and Skia (both single-threaded), pelmora
sampled at the sample count that matches Cairo's error, and pelmora exact forward +
backward. The reference is the exact mode at 8 x 8 times the resolution, box-averaged
down, checked against the sampled renderer with 16 x 16 samples per pixel. (Over a
transparent background the sampled renderer averages straight colours, which darkens
edge pixels; an opaque background keeps the comparison to coverage.)

Usage:  PYTHONPATH=<module dir>:python python bench/bench_exact.py [--quick]
Needs cairocffi (binds the system's libcairo) and skia-python from PyPI. Not a test.
Cairo and Skia draw prebuilt paths, so their per-call Python overhead (one call per
path and paint) is included in their times; pelmora's times are one module call.
"""
import os
import sys
import time

# numpy's BLAS threads would otherwise spin beside the renderer's pool.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pelmorakit as pk  # noqa: E402
from pelmorakit.render import _call, make_options  # noqa: E402
from pelmorakit.scene import ModuleScene  # noqa: E402
from random_shapes import cubic_blob, random_rgba  # noqa: E402

SIZE = 512




def scene_fills(stroke=False):
    rng = np.random.default_rng(2024)
    s = pk.Scene(SIZE, SIZE)
    for i in range(256):
        pts, n = cubic_blob(rng, SIZE)
        s.shapes.append(pk.Path(pts, [2] * n, is_closed=True, stroke_width=4.0 if stroke else 0.0))
        c = random_rgba(rng)
        s.groups.append(pk.ShapeGroup([i], stroke=c) if stroke else pk.ShapeGroup([i], fill=c))
    return s


def scene_circles():
    rng = np.random.default_rng(7)
    s = pk.Scene(SIZE, SIZE)
    for i in range(64):
        s.shapes.append(pk.Circle(float(rng.uniform(5, 60)), rng.uniform(0, SIZE, 2)))
        s.groups.append(pk.ShapeGroup([i], fill=random_rgba(rng)))
    return s


def scene_stars():
    """Self-intersecting polygons (stars) under the even-odd rule."""
    rng = np.random.default_rng(11)
    s = pk.Scene(SIZE, SIZE)
    for i in range(128):
        k = int(rng.choice([5, 7, 9]))
        centre, r = rng.uniform(0, SIZE, 2), rng.uniform(10, 60)
        a = rng.uniform(0, 2 * np.pi) + 2 * np.pi * (k // 2) * np.arange(k) / k
        pts = centre + r * np.stack([np.cos(a), np.sin(a)], axis=1)
        s.shapes.append(pk.Path(pts, [0] * k, is_closed=True))
        s.groups.append(pk.ShapeGroup([i], fill=random_rgba(rng), fill_rule="evenodd"))
    return s


def segments(path):
    """(start, [(kind, points...)]) of a pelmorakit path, closed."""
    pts = np.asarray(path.points, float)
    out, i = [], 0
    for kind in path.num_control_points:
        ids = [(i + j) % len(pts) for j in range(1, kind + 2)]
        out.append((kind, pts[ids]))
        i += kind + 1
    return pts[0], out


def cairo_render(scene, prepared=None):
    import cairocffi as cairo
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, SIZE, SIZE)
    ctx = cairo.Context(surface)
    ctx.set_source_rgb(1, 1, 1)
    ctx.paint()
    ctx.set_line_cap(cairo.LINE_CAP_ROUND)
    ctx.set_line_join(cairo.LINE_JOIN_ROUND)
    if prepared is None:
        prepared = []
        for g in scene.groups:
            shape = scene.shapes[g.shape_ids[0]]
            ctx.new_path()
            if isinstance(shape, pk.Circle):
                ctx.arc(float(shape.center[0]), float(shape.center[1]), float(shape.radius), 0, 2 * np.pi)
            else:
                start, segs = segments(shape)
                ctx.move_to(*start)
                for kind, p in segs:
                    if kind == 0:
                        ctx.line_to(*p[0])
                    else:
                        ctx.curve_to(*p[0], *p[1], *p[2])
                ctx.close_path()
            path = ctx.copy_path()
            paint = g.stroke if g.stroke is not None else g.fill
            prepared.append((path, [float(v) for v in paint], g.stroke is not None,
                             float(shape.stroke_width), g.fill_rule == "evenodd"))
        ctx.new_path()
        return cairo_render(scene, prepared)
    t0 = time.perf_counter()
    for path, c, is_stroke, width, even_odd in prepared:
        ctx.append_path(path)
        ctx.set_source_rgba(*c)
        if is_stroke:
            ctx.set_line_width(width)
            ctx.stroke()
        else:
            ctx.set_fill_rule(cairo.FILL_RULE_EVEN_ODD if even_odd else cairo.FILL_RULE_WINDING)
            ctx.fill()
    surface.flush()
    elapsed = time.perf_counter() - t0
    data = np.frombuffer(surface.get_data(), np.uint8).reshape(SIZE, SIZE, 4).astype(np.float64) / 255
    return data[..., [2, 1, 0, 3]], elapsed, prepared  # BGRA bytes -> premultiplied RGBA


def skia_render(scene, prepared=None):
    import skia
    surface = skia.Surface(SIZE, SIZE)
    canvas = surface.getCanvas()
    canvas.clear(skia.ColorWHITE)
    if prepared is None:
        prepared = []
        for g in scene.groups:
            shape = scene.shapes[g.shape_ids[0]]
            path = skia.Path()
            if isinstance(shape, pk.Circle):
                path.addCircle(float(shape.center[0]), float(shape.center[1]), float(shape.radius))
            else:
                start, segs = segments(shape)
                path.moveTo(*start)
                for kind, p in segs:
                    if kind == 0:
                        path.lineTo(*p[0])
                    else:
                        path.cubicTo(*p[0], *p[1], *p[2])
                path.close()
            if g.fill_rule == "evenodd":
                path.setFillType(skia.PathFillType.kEvenOdd)
            c = g.stroke if g.stroke is not None else g.fill
            paint = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(*[float(v) for v in c]))
            if g.stroke is not None:
                paint.setStyle(skia.Paint.kStroke_Style)
                paint.setStrokeWidth(float(shape.stroke_width))
                paint.setStrokeCap(skia.Paint.kRound_Cap)
                paint.setStrokeJoin(skia.Paint.kRound_Join)
            prepared.append((path, paint))
        return skia_render(scene, prepared)
    t0 = time.perf_counter()
    for path, paint in prepared:
        canvas.drawPath(path, paint)
    surface.flushAndSubmit()
    image = surface.makeImageSnapshot()
    elapsed = time.perf_counter() - t0
    data = np.asarray(image.toarray(colorType=skia.ColorType.kRGBA_8888_ColorType,
                                    alphaType=skia.AlphaType.kPremul_AlphaType), np.float64) / 255
    return data, elapsed, prepared


class Pelmora:
    def __init__(self, scene, coverage, samples=1, size=SIZE):
        self.opts = make_options(size, size, samples=samples, coverage=coverage, background=(1, 1, 1, 1))
        self.ms = ModuleScene(scene, self.opts.filter)
        self.size = size
        self.image = np.zeros((size, size, 4), np.float32)
        self.d_image = np.full((size, size, 4), 0.25, np.float32)
        self.d_translation = np.zeros((size, size, 2), np.float32)

    def forward(self):
        self.image[...] = 0
        t0 = time.perf_counter()
        _call(self.ms, self.opts, image=self.image)
        return time.perf_counter() - t0

    def backward(self):
        t0 = time.perf_counter()
        _call(self.ms, self.opts, image=self.image, d_image=self.d_image)
        return time.perf_counter() - t0

    def premultiplied(self):
        im = self.image.astype(np.float64)
        return np.concatenate([im[..., :3] * im[..., 3:], im[..., 3:]], axis=2)


def reference(scene, factor=8):
    big = Pelmora(scene, "exact", size=SIZE * factor)
    big.forward()
    im = big.premultiplied()
    return im.reshape(SIZE, factor, SIZE, factor, 4).mean(axis=(1, 3))


def error(image, ref):
    return float(np.mean(np.abs(image - ref)))


def quantized(image):
    return np.round(image * 255) / 255


def best_time(fn, repeats):
    return min(fn() for _ in range(repeats))


def best_times_alternating(first, second, repeats):
    """Best of `repeats` calls of each, alternating, so that both ratios' terms see the
    same moments of a shared machine."""
    a, b = [], []
    for _ in range(repeats):
        a.append(first())
        b.append(second())
    return min(a), min(b)


def on_one_cpu(fn):
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        return fn()
    finally:
        os.sched_setaffinity(0, cpus)


def main():
    quick = "--quick" in sys.argv
    repeats = 3 if quick else 7
    scenes = [("256 filled cubic paths", scene_fills()), ("256 stroked cubic paths (width 4)", scene_fills(True)),
              ("64 circles", scene_circles()), ("128 even-odd stars", scene_stars())]
    if quick:
        scenes = scenes[:1]
    print(f"CPUs: {len(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.1f}; times in ms "
          f"(best of {repeats}); errors: mean |RGBA - reference| x 1e3, over white")
    rows = []
    for name, scene in scenes:
        ref = reference(scene)
        sampled = Pelmora(scene, "sampled", samples=16)
        sampled.forward()
        print(f"  reference check ({name}): sampled 16x16 vs reference x1e3 "
              f"{1e3 * error(sampled.premultiplied(), ref):.3f}")
        exact = Pelmora(scene, "exact")
        t_all, t_fb = best_times_alternating(exact.forward, exact.backward, repeats)
        t_one, t_fb_one = on_one_cpu(lambda: best_times_alternating(exact.forward, exact.backward, repeats))
        exact.forward()  # the backward calls add their image to the forward's
        e_exact = error(exact.premultiplied(), ref)
        e_exact8 = error(quantized(exact.premultiplied()), ref)
        cairo_img, _, prep = cairo_render(scene)
        t_cairo = min(cairo_render(scene, prep)[1] for _ in range(repeats))
        skia_img, _, sprep = skia_render(scene)
        t_skia = min(skia_render(scene, sprep)[1] for _ in range(repeats))
        e_cairo, e_skia = error(cairo_img, ref), error(skia_img, ref)
        # Sampled samples per axis needed to match Cairo's error.
        match = None
        for n in range(1, 11):
            s = Pelmora(scene, "sampled", samples=n)
            s.forward()
            if error(quantized(s.premultiplied()), ref) <= e_cairo:
                match = (n, best_time(s.forward, max(2, repeats // 2)))
                break
        rows.append((name, e_exact, e_exact8, e_cairo, e_skia, t_all, t_one, t_cairo, t_skia, t_fb, t_fb_one, match))
        print(f"{name}:")
        print(f"  error x1e3: exact {1e3 * e_exact:.3f} (8-bit {1e3 * e_exact8:.3f}), cairo {1e3 * e_cairo:.3f}, "
              f"skia {1e3 * e_skia:.3f}; exact(8-bit)/cairo {e_exact8 / e_cairo:.2f}")
        print(f"  forward ms: exact all CPUs {1e3 * t_all:.2f}, one CPU {1e3 * t_one:.2f}; cairo {1e3 * t_cairo:.2f}, "
              f"skia {1e3 * t_skia:.2f}; all/cairo {t_all / t_cairo:.2f}, one/cairo {t_one / t_cairo:.2f}")
        print(f"  forward+backward ms: all {1e3 * t_fb:.2f} ({t_fb / t_all:.2f}x forward), one CPU {1e3 * t_fb_one:.2f} "
              f"({t_fb_one / t_one:.2f}x)")
        if match:
            print(f"  sampled needs {match[0]}x{match[0]} samples to reach cairo's error: {1e3 * match[1]:.2f} ms "
                  f"all CPUs ({match[1] / t_all:.1f}x exact)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
