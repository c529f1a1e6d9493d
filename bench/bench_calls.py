"""What the Python layer adds to a call: the bundled fit per iteration against the two
module calls each iteration makes, one parameter update in place against validating
and building the scene again, a small render_grad (64 x 64, 4 cubic paths, one
path moved before each call) against its module call, and (with torch installed) one
step through pelmorakit.torch on that scene against its two module calls. Every pair is measured side by side in one run, at 1, 2 and all cores.

Usage:  PYTHONPATH=<module dir>:python python bench/bench_calls.py
"""
import os
import time

import numpy as np

import pelmorakit as pk
from pelmorakit import fit as kit_fit
from pelmorakit.cli import bundled_target
from pelmorakit.image import load_png
from pelmorakit.render import _call, make_options
from pelmorakit.scene import Filter, ModuleScene

try:
    import torch
except ImportError:  # the torch row is left out
    torch = None

ALL_CPUS = sorted(os.sched_getaffinity(0))


def set_threads(n):
    os.environ["PELMORA_NUM_THREADS"] = str(n)
    os.sched_setaffinity(0, set(ALL_CPUS[:n]))


def best(f, calls, repeats=5):
    """Best mean time per call over ``repeats`` runs of ``calls`` calls, in ms."""
    out = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            f()
        out = min(out, (time.perf_counter() - t0) / calls)
    return 1e3 * out


def small_scene():
    rng = np.random.default_rng(0)
    s = pk.Scene(64, 64)
    for i in range(4):
        s.shapes.append(pk.Path(kit_fit._blob(rng.uniform(10, 54, 2), 12, 4, rng), [2] * 4))
        s.groups.append(pk.ShapeGroup([i], fill=rng.uniform(0, 1, 4)))
    return s


def torch_step_ms(scene, d_image):
    """One optimisation step through pelmorakit.torch (render, a loss, backward) on a
    scene whose points are tensors, against the forward and backward module calls."""
    import pelmorakit.torch as pkt
    tensors = [torch.tensor(s.points, dtype=torch.float32, requires_grad=True) for s in scene.shapes]
    held = pk.Scene(scene.canvas_width, scene.canvas_height,
                    [pk.Path(p, s.num_control_points) for p, s in zip(tensors, scene.shapes)],
                    scene.groups)
    weights = torch.from_numpy(d_image)

    def step():
        (pkt.render(held, 64, 64, samples=1, coverage="exact") * weights).sum().backward()
        with torch.no_grad():
            tensors[0] += 1e-4

    ms = ModuleScene(scene)
    opts = make_options(64, 64, samples=1, coverage="exact")
    image = np.zeros((64, 64, 4), np.float32)
    module_ms = best(lambda: (_call(ms, opts, image=image), _call(ms, opts, d_image=d_image)), 100)
    return best(step, 100), module_ms


def main():
    target = load_png(bundled_target(), size=(64, 64))[..., :3].astype(np.float64)
    h, w = target.shape[:2]
    fitted = kit_fit.fit(target, iterations=5).scene
    keys = [k for k, _ in fitted.parameter_items() if k[-1] in ("points", "color")]
    small = small_scene()
    d_small = np.full((64, 64, 4), 1e-3, np.float32)
    rows = []
    for threads in sorted({1, 2, len(ALL_CPUS)}):
        set_threads(threads)
        iters = 100
        fit_ms = best(lambda: kit_fit.fit(target, iterations=iters), 1, 3) / iters
        ms = ModuleScene(fitted, Filter("box", 0.5))
        opts = make_options(w, h, filter=Filter("box", 0.5), background=(1, 1, 1, 1), coverage="exact")
        image = np.zeros((h, w, 4), np.float32)
        d_image = np.full((h, w, 4), 1e-4, np.float32)
        calls_ms = best(lambda: (_call(ms, opts, image=image), _call(ms, opts, d_image=d_image)), 100)
        rows.append((threads, "fit per iteration (16 paths, 64x64, exact)", fit_ms, calls_ms))
        values = {k: fitted.get_parameter(k) for k in keys}
        update_ms = best(lambda: ms.with_parameters(values), 200)
        rebuild_ms = best(lambda: ModuleScene(fitted, Filter("box", 0.5)), 200)
        rows.append((threads, "parameter update of the fit's 32 keys vs rebuild", update_ms, rebuild_ms))
        for coverage, samples in (("exact", 1), ("sampled", 2)):
            sms = ModuleScene(small)
            sopts = make_options(64, 64, samples=samples, coverage=coverage)
            translation = np.zeros((64, 64, 2), np.float32)
            # As in an optimisation loop: the same scene object, its points moved each call.
            grad_ms = best(lambda: (small.shapes[0].points.__iadd__(1e-4),
                                    pk.render_grad(small, 64, 64, d_small, samples=samples,
                                                   coverage=coverage)), 100)
            module_ms = best(lambda: _call(sms, sopts, d_image=d_small, d_translation=translation), 100)
            rows.append((threads, f"render_grad 64x64, 4 paths, {coverage}", grad_ms, module_ms))
        if torch is not None:
            rows.append((threads, "torch step 64x64, 4 paths, exact", *torch_step_ms(small, d_small)))
    set_threads(len(ALL_CPUS))
    print(f"{'threads':>7}  {'what':52s} {'ms':>8} {'vs ms':>8} {'ratio':>6}")
    for threads, what, a, b in rows:
        print(f"{threads:7d}  {what:52s} {a:8.3f} {b:8.3f} {a / b:6.2f}")


if __name__ == "__main__":
    main()
