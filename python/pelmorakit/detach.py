"""Plain numpy copies of scenes that hold array-like objects of other libraries.

A scene built for PyTorch holds tensors (possibly with autograd history) wherever a number
or an array may go. The numpy API and the SVG writer read such scenes through these
helpers, which copy every tensor to a float64 (or integer) numpy array without its
history. torch itself is never imported here: tensors are recognised by their methods,
and a process that has not imported torch skips the search, so users of the numpy API pay
nothing for this."""

from __future__ import annotations

import dataclasses
import sys
from typing import Any

import numpy as np

__all__ = ["is_tensor", "detach_value", "detached_scene", "detached_filter", "holds_tensors"]


_TENSOR_TYPES: dict = {}


def is_tensor(value) -> bool:
    """True for a torch.Tensor (or anything that detaches like one). Decided once per
    type: the scene walks ask this of every field at every call."""
    cls = type(value)
    answer = _TENSOR_TYPES.get(cls)
    if answer is None:
        answer = hasattr(cls, "detach") and hasattr(cls, "requires_grad") \
            and not issubclass(cls, np.ndarray)
        _TENSOR_TYPES[cls] = answer
    return answer


def detach_value(value) -> Any:
    """A numpy copy of a tensor (floating values in float64, integers as they are); any
    other value unchanged. Lists and tuples are converted element by element, so that a
    colour given as a tuple of 0-d tensors works too."""
    if is_tensor(value):
        t = value.detach().cpu()
        if t.is_floating_point():
            t = t.double()
        return t.numpy()
    if isinstance(value, (list, tuple)) and any(is_tensor(v) for v in value):
        return [detach_value(v) for v in value]
    return value


_FIELD_NAMES: dict = {}


def _field_names(obj) -> tuple:
    """Field names of a dataclass instance (cached per class), () for anything else."""
    cls = type(obj)
    names = _FIELD_NAMES.get(cls)
    if names is None:
        names = tuple(f.name for f in dataclasses.fields(cls)) \
            if dataclasses.is_dataclass(cls) else ()
        _FIELD_NAMES[cls] = names
    return names


def _holds(value, depth: int = 0) -> bool:
    if is_tensor(value):
        return True
    if isinstance(value, (list, tuple)):
        # One level deep: a colour or a point given as a sequence of 0-d tensors.
        return depth == 0 and any(is_tensor(v) for v in value)
    names = _field_names(value) if depth == 0 else ()
    return any(_holds(getattr(value, n), depth + 1) or
               _holds_paint(getattr(value, n)) for n in names)


def _holds_paint(value) -> bool:
    """A group's paint is a dataclass inside a dataclass."""
    names = _field_names(value)
    return bool(names) and any(_holds(getattr(value, n), 1) for n in names)


def holds_tensors(scene) -> bool:
    if "torch" not in sys.modules:
        return False  # no tensor can exist yet: numpy users pay nothing for this walk
    if not all(isinstance(items, (list, tuple)) for items in (scene.shapes, scene.groups)):
        return False  # not a scene the renderer takes; its validation says so by name
    layers = getattr(scene, "opacity_layers", [])
    return any(_holds(s) for s in scene.shapes) or any(_holds(g) for g in scene.groups) or \
        (isinstance(layers, (list, tuple)) and any(_holds(l) for l in layers))


def _copy(obj):
    names = _field_names(obj)
    if names:
        copies = {}
        for n in names:
            value = getattr(obj, n)
            copy = _copy(value)
            if copy is not value:
                copies[n] = copy
        # A record without tensors is shared, as its arrays always were.
        return dataclasses.replace(obj, **copies) if copies else obj
    return detach_value(obj)


def detached_scene(scene):
    """The scene itself when it holds no tensor, else a copy whose every tensor (in shapes,
    groups, paints, transforms, shape ids, segment kinds and opacity layers) is a numpy
    array."""
    if not hasattr(scene, "shapes") or not hasattr(scene, "groups") or not holds_tensors(scene):
        return scene
    layers = getattr(scene, "opacity_layers", [])
    if isinstance(layers, (list, tuple)):
        layers = [_copy(l) for l in layers]
    return dataclasses.replace(scene, shapes=[_copy(s) for s in scene.shapes],
                               groups=[_copy(g) for g in scene.groups], opacity_layers=layers)


def detached_filter(flt):
    if flt is not None and is_tensor(getattr(flt, "radius", None)):
        return dataclasses.replace(flt, radius=detach_value(flt.radius))
    return flt
