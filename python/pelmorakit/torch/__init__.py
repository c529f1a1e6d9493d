"""PyTorch integration: rendering as a differentiable torch operation.

Any scene value (shape geometry, stroke widths, paints, gradient stops, transforms, the
filter radius, the background, evaluation positions) may be a ``torch.Tensor``; ``render``
returns an image tensor whose backward pass runs pelmora's backward pass and hands every
tensor that requires a gradient the derivative of its value::

    points = torch.tensor(..., requires_grad=True)
    scene = pelmorakit.Scene(64, 64, [pelmorakit.Path(points, [2, 2, 2, 2])],
                             [pelmorakit.ShapeGroup([0], fill=color_tensor)])
    image = pelmorakit.torch.render(scene, 64, 64, samples=2, seed=step)
    loss = ((image[..., :3] - target) ** 2).mean()
    loss.backward()           # fills points.grad and color_tensor.grad

``Drawing`` holds a scene's values as ``nn.Parameter``s; ``render_batch`` renders several
scenes (or one scene at several seeds) in one call.

The renderer runs on the CPU in float32. Outputs have the scene tensors' floating dtype
(promoted; float32 when there are none) and live on the CPU; tensors on another device
are refused with a ValueError that says so. Gradients are Monte Carlo estimates computed
outside autograd: double backward (``create_graph=True``) and ``torch.autograd.gradcheck``
are refused with a RuntimeError that explains why.
"""

from __future__ import annotations

from typing import Optional, Sequence, Union

import torch

from ..scene import Filter, Scene
from ._autograd import Inputs, make_job, run
from .drawing import Drawing

__all__ = ["render", "render_batch", "Drawing"]


def render(scene: Scene, width: int, height: int, *, samples: int = 2,
           samples_x: Optional[int] = None, samples_y: Optional[int] = None, seed: int = 0,
           filter: Optional[Filter] = None, background=None, prefiltered: bool = False,
           sdf: bool = False, eval_positions=None, coverage: str = "sampled"):
    """Like ``pelmorakit.render``, differentiable with autograd (``coverage="exact"``:
    exact pixel areas and exact, deterministic gradients; box filter only).

    Returns the (H, W, 4) image; with ``sdf=True`` the pair (image, distance (H, W));
    with ``eval_positions`` (M, 2) the (M,) distances at those pixel positions, which are
    differentiable with respect to the positions as well (every position must then lie
    inside the image)."""
    inputs = Inputs()
    eval_mode = eval_positions is not None
    job = make_job(inputs, scene, width, height, samples=samples, samples_x=samples_x,
                   samples_y=samples_y, seed=seed, filter=filter, background=background,
                   prefiltered=prefiltered, want_image=not eval_mode,
                   want_sdf=sdf or eval_mode, eval_positions=eval_positions, coverage=coverage)
    outputs = ("sdf",) if eval_mode else (("image", "sdf") if sdf else ("image",))
    return run([job], inputs, outputs, stacked=False)


def render_batch(scenes: Union[Scene, Sequence[Scene]], width: int, height: int, *,
                 seeds: Optional[Sequence[int]] = None, seed: int = 0, samples: int = 2,
                 samples_x: Optional[int] = None, samples_y: Optional[int] = None,
                 filter: Optional[Filter] = None, background=None,
                 prefiltered: bool = False, sdf: bool = False, coverage: str = "sampled"):
    """Renders B scenes in one call: a list of scenes (each at ``seed``, or at
    ``seeds[b]``), or one scene at every seed of ``seeds``; the other arguments (filter,
    background, ...) apply to every scene. Returns (B, H, W, 4), with
    ``sdf=True`` also (B, H, W) distances; ``backward`` runs through the whole batch, and a
    tensor shared by several scenes receives the sum of its gradients.

    Each scene is one module call on all cores; the calls run one at a time, and two
    Python threads take them in turn so that the next scene is validated and built while
    the module renders (this overlaps only where the module releases the interpreter lock
    while it renders)."""
    if isinstance(scenes, Scene):
        if seeds is None:
            raise ValueError("render_batch of one scene needs seeds (one image per seed)")
        scenes = [scenes] * len(seeds)
    scenes = list(scenes)
    if not scenes:
        raise ValueError("render_batch needs at least one scene")
    if seeds is None:
        seeds = [seed] * len(scenes)
    seeds = list(seeds)
    if len(seeds) != len(scenes):
        raise ValueError(f"render_batch got {len(scenes)} scenes but {len(seeds)} seeds")
    inputs = Inputs()
    jobs = [make_job(inputs, s, width, height, samples=samples, samples_x=samples_x,
                     samples_y=samples_y, seed=sd, filter=filter, background=background,
                     prefiltered=prefiltered, want_image=True, want_sdf=sdf, coverage=coverage)
            for s, sd in zip(scenes, seeds)]
    return run(jobs, inputs, ("image", "sdf") if sdf else ("image",), stacked=True)
