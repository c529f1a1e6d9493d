"""Module scenes kept between calls on the same scene object.

An optimisation loop renders one ``Scene`` object again and again with new values in its
arrays. Validating and building the module scene on every call costs several times the
render of a small image, so ``render`` and ``render_grad`` keep the module scene of the
last few scenes they were given. A later call on the same object compares the scene's
structure (shape kinds, segment kinds, point and stop counts, ids, paint kinds, styles,
clips, layer ranges, canvas and filter) with the one the module scene was built from,
and each parameter value with the value it holds. With the same structure, only changed
values are checked and written in place (``ModuleScene.with_parameters``); anything else
(another structure, a value kind that cannot be updated in place, values that cannot be
read) builds the module scene again through full validation.

A module scene serves one call at a time; a call that finds it busy (another thread
rendering the same scene) builds its own.
"""

from __future__ import annotations

import struct
import threading
import weakref
from collections import OrderedDict
from contextlib import contextmanager
from typing import Iterator, Optional

import numpy as np

from .scene import Filter, LinearGradient, ModuleScene, Path, RadialGradient, Scene, as_paint

__all__ = ["cached_module_scene"]

# Scene objects whose module scenes are kept (the least recently used one goes first).
CAPACITY = 8


def _shape_of(value) -> tuple:
    """np.shape(value), without its conversion for the common floats and arrays (a scene
    of 10 000 shapes asked it 30 000 times per call)."""
    if isinstance(value, np.ndarray):
        return value.shape
    if type(value) is float:
        return ()
    return np.shape(value)


def _array_signature(value) -> tuple:
    a = np.asarray(value)
    return a.dtype.str, a.shape, a.tobytes()


def _paint_structure(value) -> Optional[tuple]:
    paint = as_paint(value)
    if paint is None:
        return None
    out = (type(value).__name__, type(paint).__name__)
    if isinstance(paint, (LinearGradient, RadialGradient)):
        out += (paint.spread, np.shape(paint.offsets), np.shape(paint.colors))
    if isinstance(paint, RadialGradient):
        out += (paint.focal is None, paint.transform is None)
    return out


def structure(scene: Scene, flt: Optional[Filter]) -> tuple:
    """Everything about a scene that is not a parameter value."""
    shapes = []
    for s in scene.shapes:
        values = [getattr(s, name) for name in s._params]
        item = (type(s).__name__,) + tuple(_shape_of(v) for v in values if v is not None)
        if isinstance(s, Path):
            kinds = None if s.num_control_points is None else _array_signature(s.num_control_points)
            item += (kinds, s.is_closed, s.use_distance_approx, s.thickness is None)
        shapes.append(item)
    groups = [(_array_signature(g.shape_ids), g.fill_rule, g.stroke_cap, g.stroke_join,
               g.miter_limit, g.clip, g.transform is None, _paint_structure(g.fill),
               _paint_structure(g.stroke)) for g in scene.groups]
    layers = [(l.first_group, l.num_groups) for l in scene.opacity_layers]
    filter_key = None if flt is None else (flt.type, float(flt.radius))
    return (type(scene).__name__, scene.canvas_width, scene.canvas_height, tuple(shapes),
            tuple(groups), tuple(layers), filter_key)


def snapshot(scene: Scene) -> dict:
    """Copies of every parameter value, as float64 arrays."""
    return {key: np.array(value, dtype=np.float64) for key, value in scene.parameter_items()}


class _Entry:
    def __init__(self, owner: Scene, ms: ModuleScene, shape: tuple, values: dict):
        self.owner = weakref.ref(owner)
        self.ms, self.structure, self.values = ms, shape, values
        self.lock = threading.Lock()


_entries: "OrderedDict[int, _Entry]" = OrderedDict()
_entries_lock = threading.Lock()


_float_bytes = struct.Struct("=d").pack


def _changes(entry: _Entry, scene: Scene) -> Optional[dict]:
    """The parameter values that differ from the entry's (None: the keys differ)."""
    changed = {}
    seen = 0
    for key, value in scene.parameter_items():
        old = entry.values.get(key)
        if old is None:
            return None
        seen += 1
        # Bytes, not values: -0.0 and 0.0 are equal but need not render alike. A float's
        # bytes are those of its float64 array, without building the array.
        if type(value) is float:
            if old.shape != () or _float_bytes(value) != old.tobytes():
                changed[key] = value
            continue
        new = np.asarray(value, dtype=np.float64)
        if new.shape != old.shape or new.tobytes() != old.tobytes():
            changed[key] = value
    return changed if seen == len(entry.values) else None


def _build(owner: Scene, scene: Scene, flt: Optional[Filter]) -> _Entry:
    """A new entry for ``owner``, held by the caller (its lock taken) and registered."""
    ms = ModuleScene(scene, flt)
    try:
        entry = _Entry(owner, ms, structure(scene, flt), snapshot(scene))
        keep = ms.handle is not None  # the empty scene has nothing to keep
    except (TypeError, ValueError, AttributeError, OverflowError):
        entry, keep = _Entry(owner, ms, (), {}), False  # valid, but not comparable later
    entry.lock.acquire()
    if keep:
        with _entries_lock:
            _entries[id(owner)] = entry
            _entries.move_to_end(id(owner))
            while len(_entries) > CAPACITY:
                _entries.popitem(last=False)
    return entry


@contextmanager
def cached_module_scene(owner: Scene, scene: Scene, flt: Optional[Filter]) -> Iterator[ModuleScene]:
    """The module scene of ``scene`` (``owner`` itself or its numpy copy), with zeroed
    derivatives, reused from an earlier call on ``owner`` when only values changed.
    Raises ValueError for a scene or values that validation refuses."""
    with _entries_lock:
        entry = _entries.get(id(owner))
        if entry is not None and entry.owner() is not owner:
            del _entries[id(owner)]  # another object now has that id
            entry = None
        if entry is not None and not entry.lock.acquire(blocking=False):
            entry = False  # in use by another thread
    if entry is False:
        yield ModuleScene(scene, flt)
        return
    if entry is not None:
        try:
            reused = _reuse(entry, scene, flt)
        except BaseException:
            entry.lock.release()
            raise
        if reused is None:
            entry.lock.release()
            entry = None
    if entry is None:
        entry = _build(owner, scene, flt)
    try:
        yield entry.ms
    finally:
        entry.lock.release()


def _reuse(entry: _Entry, scene: Scene, flt: Optional[Filter]) -> Optional[_Entry]:
    """The entry, brought to the scene's values; None when it must be built again."""
    try:
        same = structure(scene, flt) == entry.structure
        changed = _changes(entry, scene) if same else None
    except (TypeError, ValueError, AttributeError, OverflowError):
        return None  # unreadable: full validation names the problem
    if changed is None:
        return None
    ms = entry.ms
    if not changed:
        ms.handle.clear_derivatives()
        return entry
    if ms.update_plan(changed) is None:
        return None
    ms.with_parameters(changed)  # ValueError for refused values, nothing changed then
    entry.values.update((key, np.array(value, dtype=np.float64)) for key, value in changed.items())
    return entry
