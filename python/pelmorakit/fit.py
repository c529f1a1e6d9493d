"""Fitting vector shapes to a raster image by gradient descent.

The scene is a stack of filled closed cubic paths over a white background; the loss is
the mean squared RGB error against the target. Each step renders once, back-propagates
the loss derivative through the same scene, and moves the control points and colours
with Adam. By default the image is rendered with exact pixel coverage, whose derivatives
are exact and noise-free (on the bundled target it reaches the sampled fit's final loss
in about a tenth of the time, bench/bench_fit.py). With ``coverage="sampled"`` every step
uses a new seed, so the Monte Carlo noise of the boundary derivatives averages out
instead of biasing the fit.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, List, Optional

import numpy as np

from .optim import Adam
from .render import _call, backward, forward, make_options
from .scene import (MAX_LAYERS, Filter, ModuleScene, Path, Scene, ShapeGroup,
                    _as_float64)

__all__ = ["FitResult", "initial_scene", "fit"]

WHITE = (1.0, 1.0, 1.0, 1.0)


@dataclass
class FitResult:
    """The fitted scene (the one passed in, changed in place, or a new one), the loss of
    every step run, the last rendered image and whether the run stopped on a plateau."""
    scene: Scene
    losses: List[float] = field(default_factory=list)
    image: Optional[np.ndarray] = None
    stopped_early: bool = False


def plateaued(losses: List[float], patience: int, tolerance: float) -> bool:
    """True when the best loss of the last ``patience`` steps is not ``tolerance``
    (relative) below the best loss before them. Comparing best values rather than single
    steps keeps the Monte Carlo noise of each step from deciding."""
    if len(losses) <= patience:
        return False
    before = min(losses[:-patience])
    return min(losses[-patience:]) > before * (1.0 - tolerance)


def _blob(center, radius, segments, rng) -> np.ndarray:
    """Control points of a closed cubic path that approximates a slightly irregular circle."""
    angles = np.linspace(0.0, 2.0 * np.pi, segments, endpoint=False)
    radii = radius * rng.uniform(0.8, 1.2, size=segments)
    anchors = np.stack([np.cos(angles), np.sin(angles)], axis=1) * radii[:, None]
    tangents = np.stack([-np.sin(angles), np.cos(angles)], axis=1) * radii[:, None]
    k = 4.0 / 3.0 * np.tan(np.pi / (2 * segments))  # circular arc control distance
    pts = []
    for i in range(segments):
        j = (i + 1) % segments
        pts += [anchors[i], anchors[i] + k * tangents[i], anchors[j] - k * tangents[j]]
    return np.asarray(pts) + np.asarray(center)


def initial_scene(target: np.ndarray, num_shapes: int, seed: int = 0,
                  segments: int = 4) -> Scene:
    """Shapes of decreasing size at random places, each coloured like the target there."""
    h, w = target.shape[:2]
    rng = np.random.default_rng(seed)
    scene = Scene(w, h)
    for i in range(num_shapes):
        # Large shapes first so that the later, smaller ones can add detail on top.
        radius = max(w, h) * (0.3 * (1.0 - i / max(num_shapes, 1)) + 0.05)
        center = rng.uniform([0.1 * w, 0.1 * h], [0.9 * w, 0.9 * h])
        cx, cy = int(np.clip(center[0], 0, w - 1)), int(np.clip(center[1], 0, h - 1))
        color = np.append(target[cy, cx, :3], 0.8)
        scene.shapes.append(Path(_blob(center, radius, segments, rng), [2] * segments,
                                 is_closed=True))
        scene.groups.append(ShapeGroup([i], fill=color))
    return scene


_POSITIONS = ("points", "begin", "end", "center")


def _adam_step(adam: Adam, scene: Scene, keys: list, grad) -> dict:
    """One Adam step over ``keys``, run on two flat vectors (positions and colours, which
    have their own step sizes) instead of one small array per key; sets the new values
    (colours clipped to [0, 1]) on ``scene`` and returns them by key."""
    groups = {"positions": [k for k in keys if k[-1] in _POSITIONS],
              "values": [k for k in keys if k[-1] not in _POSITIONS]}
    params, grads, shapes = {}, {}, {}
    for name, ks in groups.items():
        if ks:
            values = [np.asarray(scene.get_parameter(k), dtype=np.float64) for k in ks]
            shapes[name] = [(v.shape, v.size) for v in values]
            params[name] = np.concatenate([v.reshape(-1) for v in values])
            grads[name] = _finite(np.concatenate([_like_value(np.asarray(grad[k], np.float64), v).reshape(-1)
                                                  for k, v in zip(ks, values)]))
    stepped = adam.step(params, grads)
    new = {}
    for name, flat in stepped.items():
        offset = 0
        for k, (shape, size) in zip(groups[name], shapes[name]):
            v = flat[offset:offset + size].reshape(shape)
            offset += size
            if k[-1] in ("color", "colors"):
                v = v.clip(0.0, 1.0)
            scene.set_parameter(k, v)
            new[k] = v
    return new


class _FlatSteps:
    """Adam steps run straight on the module scene's flat vectors: the derivatives are
    gathered out of one ``derivative_vector`` by index, and the new values scattered into
    one parameter vector that the module scene checks and takes in place. Gives the
    values ``_adam_step`` gives (the same float64 arithmetic in the same order)."""

    def __init__(self, ms: ModuleScene, scene: Scene, keys: list, plan):
        self.plan = plan
        self.setters = []
        self.index, self.params, self.clip = {}, {}, {}
        for name, ks in (("positions", [k for k in keys if k[-1] in _POSITIONS]),
                         ("values", [k for k in keys if k[-1] not in _POSITIONS])):
            if not ks:
                continue
            index, values, clip, offset = [], [], [], 0
            for k in ks:
                v = np.asarray(scene.get_parameter(k), dtype=np.float64)
                slot = ms.layout.slot(k)
                at = slot.indices.reshape(slot.shape)
                if v.shape != at.shape:  # RGB given for an RGBA slot: the alpha stays
                    at = at[..., :v.shape[-1]]
                index.append(at.reshape(-1))
                values.append(v.reshape(-1))
                clip.append(np.full(v.size, k[-1] in ("color", "colors")))
                self.setters.append((scene.parameter_setter(k), name, offset, v.size, v.shape))
                offset += v.size
            self.index[name] = np.concatenate(index)
            self.params[name] = np.concatenate(values)
            self.clip[name] = np.concatenate(clip)

    def step(self, adam: Adam, ms: ModuleScene) -> None:
        d = ms.derivative_vector()
        grads = {name: _finite(d[index]) for name, index in self.index.items()}
        stepped = adam.step(self.params, grads)
        for name, flat in stepped.items():
            clip = self.clip[name]
            if clip.any():
                flat[clip] = flat[clip].clip(0.0, 1.0)
        flat = ms.parameter_vector().copy()
        for name, index in self.index.items():
            flat[index] = stepped[name]
        ms.set_values(self.plan, flat)
        self.params = stepped
        for set_value, name, offset, size, shape in self.setters:
            set_value(stepped[name][offset:offset + size].reshape(shape))


def _like_value(g: np.ndarray, value: np.ndarray) -> np.ndarray:
    """The derivative of a colour given as RGB: the module's colours are RGBA (alpha 1),
    and the RGB value's derivative is the RGBA one's first three components."""
    if g.shape != value.shape and g.shape[:-1] == value.shape[:-1] and g.shape[-1:] == (4,) \
            and value.shape[-1:] == (3,):
        return g[..., :3]
    return g


def _finite(g) -> np.ndarray:
    g = np.asarray(g, dtype=np.float64)
    return np.where(np.isfinite(g), g, 0.0)


def _check_fit_arguments(num_shapes, iterations, lr_points, lr_color, scene) -> None:
    def count(value, what, hi):
        if (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer))
                or not 1 <= value <= hi):
            raise ValueError(f"{what} must be an integer in [1, {hi}], got {value!r}")
    if scene is None:
        # Every shape is one filled layer that may cover any sample.
        count(num_shapes, "num_shapes", MAX_LAYERS)
    count(iterations, "iterations", 2**31 - 1)
    for what, value in (("lr_points", lr_points), ("lr_color", lr_color)):
        if value is None and what == "lr_points":
            continue
        # 0 is allowed: it holds those parameters still.
        if (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number))
                or not 0.0 <= float(value) < float("inf")):
            raise ValueError(f"{what} must be a finite number >= 0, got {value!r}")


def fit(target: np.ndarray, num_shapes: int = 16, iterations: int = 200, samples: int = 2,
        seed: int = 0, lr_points: Optional[float] = None, lr_color: float = 0.01,
        scene: Optional[Scene] = None,
        callback: Optional[Callable[[int, float], None]] = None,
        patience: Optional[int] = None, tolerance: float = 1e-3,
        coverage: str = "exact") -> FitResult:
    """Fits ``num_shapes`` closed cubic paths to ``target`` (H, W, 3|4 floats in [0, 1];
    an alpha channel is composited over white). ``callback(iteration, loss)`` runs after
    every step. With ``patience`` set, the fit stops once ``patience`` steps in a row
    have not lowered the best loss by ``tolerance`` (relative). ``seed`` chooses the
    initial shapes and the sampling of every step. ``coverage="exact"`` (the default)
    renders and differentiates with exact pixel areas (``samples`` then does not matter);
    ``"sampled"`` uses ``samples`` x ``samples`` jittered samples. Returns a
    ``FitResult``."""
    if patience is not None and (isinstance(patience, bool) or not isinstance(patience, int)
                                 or patience < 1):
        raise ValueError(f"patience must be a positive integer or None, got {patience!r}")
    _check_fit_arguments(num_shapes, iterations, lr_points, lr_color, scene)
    target = _as_float64(target, "target")
    if target.ndim != 3 or target.shape[2] not in (3, 4):
        raise ValueError(f"target must be (H, W, 3) or (H, W, 4), got {target.shape}")
    if not np.all(np.isfinite(target)):
        raise ValueError("target must be finite")
    if target.shape[2] == 4:
        a = target[..., 3:]
        target = target[..., :3] * a + (1.0 - a)
    h, w = target.shape[:2]
    if scene is None:
        scene = initial_scene(target, num_shapes, seed)
    if lr_points is None:
        lr_points = 0.01 * max(w, h)
    keys = [k for k, _ in scene.parameter_items()
            if k[-1] in ("points", "color", "colors", "begin", "end", "center", "radius")]
    # The step size shrinks linearly to a fifth over the run: large moves first, then
    # refinement below the Monte Carlo noise of the boundary derivatives.
    decay = [1.0]
    adam = Adam(lr=lambda name: decay[0] * (lr_points if name == "positions" else lr_color))
    result = FitResult(scene)
    flt = Filter("box", 0.5)
    # Validated once; later steps change only parameter values, which are checked alone.
    ms = ModuleScene(scene, flt)
    # Positions and colours are written into the module scene in place; keys it cannot
    # update so (a radial gradient's centre or radius) rebuild it every step.
    plan = ms.update_plan(keys)
    steps = _FlatSteps(ms, scene, keys, plan) if plan is not None else None
    # Exact coverage draws no samples: one set of options serves every step.
    opts = None
    d_image = np.zeros((h, w, 4), dtype=np.float32)
    for it in range(iterations):
        decay[0] = 1.0 - 0.8 * it / max(iterations - 1, 1)
        if opts is None or coverage != "exact":
            opts = make_options(w, h, samples=samples, seed=seed * 1000003 + it, filter=flt,
                                background=WHITE, coverage=coverage)
        image, _ = forward(ms, opts)
        diff = image[..., :3].astype(np.float64) - target
        loss = float(np.mean(diff * diff))
        d_image[..., :3] = 2.0 * diff / diff.size
        if steps is not None:
            _call(ms, opts, d_image=d_image)
            steps.step(adam, ms)
        else:
            grad = backward(ms, opts, d_image=d_image, image_derivatives=False)
            ms = ms.with_parameters(_adam_step(adam, scene, keys, grad))
        result.losses.append(loss)
        result.image = image
        if callback is not None:
            callback(it, loss)
        if patience is not None and plateaued(result.losses, patience, tolerance):
            result.stopped_early = True
            break
    return result
