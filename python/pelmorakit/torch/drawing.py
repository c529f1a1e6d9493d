"""A drawing as a torch.nn.Module: the scene's values as parameters, rendering as forward."""

from __future__ import annotations

from typing import Callable, Collection, Optional, Union

import numpy as np
import torch

from ..detach import detached_scene
from ..scene import Filter, Scene

__all__ = ["Drawing"]

# Stop offsets must stay strictly increasing, which a gradient step does not respect.
DEFAULT_FROZEN = ("offsets",)


def parameter_name(key: tuple) -> str:
    """("groups", 0, "fill", "color") -> "groups_0_fill_color" (a valid parameter name)."""
    return "_".join(str(k) for k in key)


class Drawing(torch.nn.Module):
    """Holds a scene's numeric values (path points, radii, centres, corners, stroke
    widths, thicknesses, paint colours and positions, group transforms) as
    ``nn.Parameter``s under names such as ``values.shapes_0_points`` and
    ``values.groups_0_fill_color``; the structure (shape kinds, segment kinds, shape ids,
    fill rules) is fixed when the drawing is made.

    ``trainable`` chooses the parameters that require a gradient: a collection of value
    names (the last part of a key, e.g. ``{"points", "color"}``) or a callable key -> bool;
    by default everything except gradient stop offsets.

    ``forward(width, height, ...)`` renders with ``pelmorakit.torch.render``'s keyword
    arguments and returns the image tensor. ``scene()`` is the scene holding the
    parameters, ``to_scene()`` a numpy copy of it, ``save_svg(path)`` writes it."""

    def __init__(self, scene: Scene, *, dtype: torch.dtype = torch.float32,
                 trainable: Optional[Union[Collection[str], Callable[[tuple], bool]]] = None):
        super().__init__()
        self._template = detached_scene(scene)
        if trainable is None:
            train = lambda key: key[-1] not in DEFAULT_FROZEN  # noqa: E731
        elif callable(trainable):
            train = trainable
        else:
            names = set(trainable)
            train = lambda key: key[-1] in names  # noqa: E731
        self.values = torch.nn.ParameterDict()
        for key, value in self._template.parameter_items():
            tensor = torch.as_tensor(np.asarray(value, dtype=np.float64), dtype=dtype)
            self.values[parameter_name(key)] = torch.nn.Parameter(tensor,
                                                                  requires_grad=train(key))

    @classmethod
    def from_svg(cls, source, **kwargs) -> "Drawing":
        from ..svg import load_svg
        return cls(load_svg(source), **kwargs)

    def scene(self) -> Scene:
        """The drawing's scene with the parameters in place of its values."""
        return self._template.map_parameters(lambda key, _: self.values[parameter_name(key)])

    def to_scene(self) -> Scene:
        """A numpy copy of the current scene (no autograd history)."""
        return detached_scene(self.scene())

    def forward(self, width: int, height: int, *, samples: int = 2,
                samples_x: Optional[int] = None, samples_y: Optional[int] = None,
                seed: int = 0, filter: Optional[Filter] = None, background=None,
                prefiltered: bool = False, sdf: bool = False):
        from . import render
        return render(self._render_scene(), width, height, samples=samples, samples_x=samples_x,
                      samples_y=samples_y, seed=seed, filter=filter, background=background,
                      prefiltered=prefiltered, sdf=sdf)

    def _render_scene(self) -> Scene:
        """The scene ``forward`` renders: one object for as long as the parameter tensors
        are the same objects (an optimiser steps them in place), so that the renderer's
        cache of module scenes, keyed by the scene object, updates its values in place
        instead of validating and building the scene at every step. Replacing a parameter
        (``module.to``, assigning to ``values``) builds a new one."""
        tensors = tuple(p for _, p in self._keyed())
        key = tuple(map(id, tensors))
        if getattr(self, "_scene_key", None) != key:
            self._render_scene_object = self.scene()
            self._scene_key = key  # the scene holds the tensors, so their ids stay theirs
        return self._render_scene_object

    def parameters_of(self, *names: str):
        """The parameters whose value name (the key's last part) is one of ``names``, e.g.
        ``parameters_of("points")`` for an optimiser group of its own."""
        return [p for key, p in self._keyed() if key[-1] in names]

    def _keyed(self):
        for key, _ in self._template.parameter_items():
            yield key, self.values[parameter_name(key)]

    @torch.no_grad()
    def clamp_colors_(self, low: float = 0.0, high: float = 1.0) -> "Drawing":
        """Clamps every paint colour into [low, high] and every layer opacity into [0, 1]
        in place (after an optimiser step)."""
        for p in self.parameters_of("color", "colors"):
            p.clamp_(low, high)
        for p in self.parameters_of("opacity"):
            p.clamp_(0.0, 1.0)
        return self

    def save_svg(self, path) -> None:
        from ..svg import save_svg
        save_svg(self.to_scene(), path)
