"""PyTorch integration: rendering as a differentiable torch operation.

Any scene parameter (path points, radii, colours, gradient stops, transforms, ...) may be
a ``torch.Tensor``; ``render`` returns an (H, W, 4) image tensor whose backward pass runs
pelmora's backward pass and hands each tensor the derivative of its parameter::

    points = torch.tensor(..., requires_grad=True)
    scene = pelmorakit.Scene(64, 64, [pelmorakit.Path(points, [2, 2, 2, 2])],
                             [pelmorakit.ShapeGroup([0], fill=color_tensor)])
    image = pelmorakit.torch.render(scene, 64, 64, samples=2, seed=step)
    loss = ((image[..., :3] - target) ** 2).mean()
    loss.backward()           # fills points.grad and color_tensor.grad

Tensors are read on the CPU in float32; gradients come back in each tensor's dtype and
device. A background tensor receives its derivative too.
"""

from __future__ import annotations

import numpy as np
import torch

from .render import backward, forward, make_options
from .scene import ModuleScene, Scene

__all__ = ["render"]


def _match(g, shape) -> np.ndarray:
    """The derivative shaped like its tensor (an RGB tensor gets the RGB part of the RGBA
    derivative)."""
    g = np.asarray(g, dtype=np.float32)
    shape = tuple(shape)
    if g.size == int(np.prod(shape)):
        return g.reshape(shape)
    if g.ndim == len(shape):
        return np.ascontiguousarray(g[tuple(slice(0, n) for n in shape)])
    raise ValueError(f"derivative of shape {g.shape} does not fit a tensor of shape {shape}")


def _to_numpy(value):
    if isinstance(value, torch.Tensor):
        return value.detach().to("cpu", torch.float32).numpy()
    return value


class _RenderFunction(torch.autograd.Function):
    @staticmethod
    def forward(ctx, scene_np, options, keys, background, *tensors):
        ms = ModuleScene(scene_np, options.filter)
        image, _ = forward(ms, options)
        ctx.ms, ctx.options, ctx.keys, ctx.scene_np = ms, options, keys, scene_np
        ctx.save_for_backward(background, *tensors)
        return torch.from_numpy(image)

    @staticmethod
    def backward(ctx, d_image):
        background, *tensors = ctx.saved_tensors
        # The module adds into its derivative records, so a second backward through the
        # same graph (retain_graph) needs a fresh scene.
        ms = ctx.ms if ctx.ms is not None else ModuleScene(ctx.scene_np, ctx.options.filter)
        ctx.ms = None
        grad = backward(ms, ctx.options,
                        d_image=d_image.detach().to("cpu", torch.float32).numpy())
        out = []
        for key, t in zip(ctx.keys, tensors):
            out.append(torch.from_numpy(_match(grad[key], t.shape)).to(t.device, t.dtype))
        d_bg = None
        if background is not None and background.requires_grad and grad.background is not None:
            d_bg = torch.from_numpy(_match(grad.background, background.shape)) \
                .to(background.device, background.dtype)
        return (None, None, None, d_bg, *out)


def render(scene: Scene, width: int, height: int, *, samples: int = 2, samples_x=None,
           samples_y=None, seed: int = 0, filter=None, background=None,
           prefiltered: bool = False, coverage: str = "sampled") -> torch.Tensor:
    """Like ``pelmorakit.render`` (colour image only), differentiable with autograd;
    ``coverage="exact"`` gives noise-free images and exact derivatives (box filter)."""
    keys, tensors = [], []
    for key, value in scene.parameter_items():
        if isinstance(value, torch.Tensor) and value.requires_grad:
            keys.append(key)
            tensors.append(value)
    scene_np = scene.map_parameters(lambda k, v: _to_numpy(v))
    bg_tensor = background if isinstance(background, torch.Tensor) else None
    options = make_options(width, height, samples, samples_x, samples_y, seed, filter,
                           _to_numpy(background), prefiltered, coverage=coverage)
    return _RenderFunction.apply(scene_np, options, tuple(keys), bg_tensor, *tensors)
