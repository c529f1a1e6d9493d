"""One autograd node for a batch of render calls.

A batch is a list of jobs, one module scene and one set of render options each. The node's
inputs are the distinct tensors that require a gradient anywhere in the batch (a tensor
shared by several jobs, such as one scene rendered at several seeds, is one input whose
gradient sums over them); its outputs are the stacked images, distance images or distances
at caller positions. Everything is computed in float32 on the CPU and handed out in the
parameters' floating dtype."""

from __future__ import annotations

import dataclasses
import sys
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np
import torch

from ..detach import detach_value, detached_scene, is_tensor
from ..render import RenderOptions, SceneGrad, backward, forward, make_options
from ..scene import Filter, Scene
from ..scene_cache import cached_module_scene

CPU_ONLY = ("pelmora's renderer runs on the CPU: {what} is on device '{device}'. Move the "
            "scene's tensors to the CPU first (tensor.cpu(), module.cpu()); the image comes "
            "back on the CPU too.")
NO_DOUBLE_BACKWARD = (
    "pelmora's renderer does not support double backward (create_graph=True): its "
    "gradients are Monte Carlo estimates computed outside autograd, so they have no "
    "derivative of their own. Call backward() without create_graph.")
NO_GRADCHECK = (
    "torch.autograd.gradcheck cannot check pelmora's renderer: its image is sampled in "
    "float32 and its boundary gradients are Monte Carlo estimates, so they never match "
    "finite differences to gradcheck's tolerances. Compare against central differences "
    "of a high-sample rendering with a loose tolerance instead.")


def check_device(value, what: str) -> None:
    if is_tensor(value) and value.device.type != "cpu":
        raise ValueError(CPU_ONLY.format(what=what, device=value.device))


def refuse_gradcheck() -> None:
    """gradcheck compares against finite differences of a stochastic float32 renderer;
    say so instead of letting it report a Jacobian mismatch."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_globals.get("__name__") == "torch.autograd.gradcheck":
            raise RuntimeError(NO_GRADCHECK)
        frame = frame.f_back


def _fit(g, shape: torch.Size) -> np.ndarray:
    """The derivative shaped like its tensor (an RGB tensor gets the RGB part of an RGBA
    derivative, a 0-d radius the derivative's only value)."""
    g = np.asarray(g, dtype=np.float32)
    shape = tuple(shape)
    if g.size == int(np.prod(shape)):
        return g.reshape(shape)
    if g.ndim == len(shape) and all(a >= b for a, b in zip(g.shape, shape)):
        return np.ascontiguousarray(g[tuple(slice(0, n) for n in shape)])
    raise ValueError(f"derivative of shape {g.shape} does not fit a tensor of shape {shape}")


# Where a job finds the derivative of one of its tensors.
Locator = Callable[[SceneGrad], object]


@dataclass
class Job:
    """One render call: the caller's scene, a numpy copy of it, its options, and the
    tensors of the batch it reads, each with the place its derivative comes from.

    The module scene comes from the cache of recently rendered scenes (scene_cache.py),
    keyed by the caller's scene object, at the forward and again at the backward: an
    optimisation loop that renders one scene object with new tensor values each step
    then updates its module scene in place instead of validating and building it again,
    and a backward always sees the values of its own forward (and derivatives from zero,
    also for a second backward through a retained graph), whatever other forwards ran
    in between."""
    owner: Scene
    scene: Scene
    options: RenderOptions
    want_image: bool
    want_sdf: bool
    inputs: List[Tuple[int, Locator]] = field(default_factory=list)
    positions_input: Optional[int] = None  # batch input index of the eval positions

    def module_scene(self):
        return cached_module_scene(self.owner, self.scene, self.options.filter)

    def run_forward(self):
        with self.module_scene() as ms:
            return forward(ms, self.options, want_image=self.want_image, want_sdf=self.want_sdf)

    def run_backward(self, d_image, d_sdf) -> Tuple[SceneGrad, Optional[np.ndarray]]:
        with self.module_scene() as ms:
            if self.positions_input is None:
                return backward(ms, self.options, d_image=d_image, d_sdf=d_sdf), None
            return self._backward_with_positions(ms, d_sdf)

    def _backward_with_positions(self, ms, d_sdf):
        """Distances at caller positions, differentiated with respect to the positions too.

        The module reports d distance / d position as (minus) the per-pixel translation
        derivative of the pixel under each position, so positions that share a pixel are
        sent in separate rounds; the scene's derivative records add up across rounds."""
        opts = self.options
        pos = opts.eval_positions
        w, h = opts.width, opts.height
        if not np.all((pos[:, 0] >= 0) & (pos[:, 0] < w) & (pos[:, 1] >= 0) & (pos[:, 1] < h)):
            raise ValueError(f"the derivative with respect to eval_positions needs every "
                             f"position inside the {w}x{h} image")
        pixel = pos[:, 1].astype(np.int64) * w + pos[:, 0].astype(np.int64)
        order = np.argsort(pixel, kind="stable")
        first = np.searchsorted(pixel[order], pixel[order])
        rank = np.empty_like(pixel)
        rank[order] = np.arange(len(pixel)) - first
        d_pos = np.zeros_like(pos)
        scale = np.array([ms.scene.canvas_width / w, ms.scene.canvas_height / h], np.float32)
        grad = None
        for r in range(int(rank.max()) + 1 if len(rank) else 1):
            idx = np.nonzero(rank == r)[0]
            round_opts = dataclasses.replace(opts, eval_positions=np.ascontiguousarray(pos[idx]))
            grad = backward(ms, round_opts, d_sdf=np.ascontiguousarray(d_sdf[idx]))
            d_pos[idx] = -grad.translation.reshape(-1, 2)[pixel[idx]] * scale
        return grad, d_pos


@dataclass
class Batch:
    jobs: List[Job]
    tensors: List[torch.Tensor]   # distinct inputs that require a gradient
    dtype: torch.dtype
    outputs: Tuple[str, ...]      # "image" and/or "sdf" (per pixel or per position)
    stacked: bool                 # (B, ...) outputs; otherwise the single job's own shape

    def run_forward(self) -> Tuple[torch.Tensor, ...]:
        images, sdfs = [], []
        for image, sdf in each_job(lambda job: job.run_forward(), self.jobs):
            images.append(image)
            sdfs.append(sdf)
        out = []
        for name, arrays in (("image", images), ("sdf", sdfs)):
            if name in self.outputs:
                a = np.stack(arrays) if self.stacked else arrays[0]
                out.append(torch.from_numpy(a).to(self.dtype))
        return tuple(out)

    def run_backward(self, grads: Sequence[Optional[torch.Tensor]]):
        named = dict(zip(self.outputs, grads))
        totals: List[Optional[np.ndarray]] = [None] * len(self.tensors)
        work = []
        for b, job in enumerate(self.jobs):
            d_image = _numpy_grad(named.get("image"), b if self.stacked else None)
            d_sdf = _numpy_grad(named.get("sdf"), b if self.stacked else None)
            if d_image is not None or d_sdf is not None:
                work.append((job, d_image, d_sdf))
        results = each_job(lambda item: item[0].run_backward(item[1], item[2]), work)
        for (job, _, _), (grad, d_pos) in zip(work, results):
            for index, locate in job.inputs:
                _add(totals, index, _fit(locate(grad), self.tensors[index].shape))
            if job.positions_input is not None:
                _add(totals, job.positions_input, d_pos)
        return tuple(None if g is None else torch.from_numpy(g).to(t.dtype)
                     for g, t in zip(totals, self.tensors))


def each_job(fn, items) -> list:
    """fn(item) for every item, in order. Two threads take the items in turn, so that one
    can validate and build its scene in Python while the other is inside the module: the
    module renders one call at a time on all cores, and lets go of the interpreter lock
    while it does in builds that release it (in builds that keep the lock, the threads
    simply alternate)."""
    if len(items) < 2:
        return [fn(item) for item in items]
    with ThreadPoolExecutor(max_workers=2, thread_name_prefix="pelmora-batch") as pool:
        return list(pool.map(fn, items))


def _numpy_grad(g: Optional[torch.Tensor], b: Optional[int]) -> Optional[np.ndarray]:
    if g is None:
        return None
    if b is not None:
        g = g[b]
    a = np.ascontiguousarray(g.detach().to("cpu", torch.float32).numpy())
    return a if a.any() else None


def _add(totals, index, g) -> None:
    totals[index] = np.array(g if totals[index] is None else totals[index] + g)


class RenderFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, batch: Batch, *tensors):
        ctx.batch = batch
        outputs = batch.run_forward()
        return outputs if len(outputs) > 1 else outputs[0]

    @staticmethod
    def backward(ctx, *grads):
        if torch.is_grad_enabled():
            raise RuntimeError(NO_DOUBLE_BACKWARD)
        return (None, *ctx.batch.run_backward(grads))


# ---------------------------------------------------------------------------------------
# Building a batch


class Inputs:
    """Collects the distinct tensors that require a gradient and their floating dtypes."""

    def __init__(self):
        self.tensors: List[torch.Tensor] = []
        self._index = {}
        self.dtypes: List[torch.dtype] = []

    def note(self, value, what: str) -> Optional[int]:
        """Checks a value's device; returns its input index if it needs a gradient."""
        if not is_tensor(value):
            return None
        check_device(value, what)
        if value.is_floating_point():
            self.dtypes.append(value.dtype)
        if not value.requires_grad:
            return None
        if id(value) not in self._index:
            self._index[id(value)] = len(self.tensors)
            self.tensors.append(value)
        return self._index[id(value)]

    def dtype(self) -> torch.dtype:
        """The promoted floating dtype of the scene's tensors (float32 without any)."""
        if not self.dtypes:
            return torch.float32
        out = self.dtypes[0]
        for d in self.dtypes[1:]:
            out = torch.promote_types(out, d)
        return out


def _grad_at(key):
    return lambda grad: grad[key]


def make_job(inputs: Inputs, scene: Scene, width, height, *, samples, samples_x, samples_y,
             seed, filter, background, prefiltered, want_image, want_sdf,
             eval_positions=None, coverage="sampled") -> Job:
    if not isinstance(scene, Scene):
        raise ValueError(f"expected a Scene, got {type(scene).__name__}")
    located: List[Tuple[int, Locator]] = []
    for key, value in scene.parameter_items():
        what = "scene parameter " + "/".join(map(str, key))
        if isinstance(value, (list, tuple)) and any(is_tensor(v) and v.requires_grad
                                                   for v in value):
            raise ValueError(f"{what} is a sequence of tensors; give it as one tensor "
                             f"(torch.stack) to receive a gradient")
        index = inputs.note(value, what)
        if index is not None:
            located.append((index, _grad_at(key)))
    for s, shape in enumerate(scene.shapes):
        # Non-parameter fields (segment kinds) may be tensors too; they only need a device.
        inputs.note(getattr(shape, "num_control_points", None), f"shape {s} num_control_points")
    for g, grp in enumerate(scene.groups):
        inputs.note(grp.shape_ids, f"group {g} shape_ids")
    flt = Filter() if filter is None else filter
    index = inputs.note(flt.radius, "the filter radius")
    if index is not None:
        located.append((index, lambda grad: grad.filter_radius))
    index = inputs.note(background, "the background")
    if index is not None:
        located.append((index, lambda grad: grad.background))
    positions_input = inputs.note(eval_positions, "eval_positions")
    scene_np = detached_scene(scene)
    options = make_options(width, height, samples, samples_x, samples_y, seed,
                           dataclasses.replace(flt, radius=detach_value(flt.radius)),
                           detach_value(background), prefiltered, detach_value(eval_positions),
                           coverage)
    return Job(scene, scene_np, options, want_image, want_sdf, located, positions_input)


def run(jobs: List[Job], inputs: Inputs, outputs: Tuple[str, ...], stacked: bool):
    refuse_gradcheck()
    batch = Batch(jobs, inputs.tensors, inputs.dtype(), outputs, stacked)
    return RenderFunction.apply(batch, *inputs.tensors)
