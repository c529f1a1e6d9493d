"""SVG clip paths at import: each ``clip-path="url(#id)"`` on an element or a group
becomes a clip group of the scene (shapes, clip rule and transform, no paint) that the
element's groups name as their ``clip``.

* The clip path's coordinates are the user space of the referencing element (its own
  ``transform`` included) for ``clipPathUnits="userSpaceOnUse"``, and that element's
  bounding box for ``objectBoundingBox``; the ``<clipPath>``'s own ``transform`` and its
  children's transforms apply within.
* A ``clip-path`` on a group clips everything in it; clip paths on nested groups and
  on the element intersect (a chain of clip groups), as does a ``clip-path`` on the
  ``<clipPath>`` element itself.
* A clip path of one child is exact. The children of a clip path with several are
  written into one clip group under the nonzero rule, their transforms baked into the
  points, so that their winding numbers add up. That is their union where children of
  one outline each overlap (each is turned to wind positively, a mirrored one run
  backwards); a child of several outlines (holes) keeps its own orientation, and one
  whose outline is not a circle, ellipse or rectangle keeps evenodd as the group's rule
  when all such children agree on it: both cases are reported, as exact only where the
  children do not overlap.
* A clip path with no shapes clips everything away (SVG draws nothing); a reference
  that cannot be read, or text in a clip path (whose glyphs are not read), is ignored
  (drawn unclipped), with a warning."""

from __future__ import annotations

import copy
import io
import xml.etree.ElementTree as ET
from typing import Dict, List, Optional, Tuple

import numpy as np

from .scene import Circle, Ellipse, Path, Rect, ShapeGroup

# Clip paths referring to clip paths, deeper than this, are read as unreadable.
MAX_CLIP_DEPTH = 16

# Returned for a clip path that clips everything away.
CLIPPED_AWAY = -2


def clip_reference(value) -> Optional[str]:
    """The id named by a ``clip-path`` value ``url(#id)``, else None."""
    import re
    m = re.match(r"^url\(\s*['\"]?#([^)'\"]+)['\"]?\s*\)", str(value or "").strip())
    return m.group(1) if m else None


def _baked_path(shape, m: np.ndarray, reverse: bool = False) -> Path:
    """The shape as a path whose points are mapped by the affine m, run backwards when m
    mirrors, so that its winding number keeps its sign (a mirrored copy would otherwise
    cancel an overlapping child under the nonzero rule), or, with ``reverse``, when it
    does not."""
    p = shape if isinstance(shape, Path) else shape.to_path()
    pts = np.asarray(p.points, float).reshape(-1, 2) @ m[:2, :2].T + m[:2, 2]
    kinds = [int(k) for k in np.asarray(p.num_control_points).reshape(-1)]
    if (np.linalg.det(m[:2, :2]) < 0) != reverse and len(kinds) > 0:
        # Segment i runs from its first point through its controls to the next segment's
        # first point (closed: back to point 0); reversed, the segments come in the
        # opposite order with their controls reversed.
        starts = np.cumsum([0] + [1 + k for k in kinds[:-1]])
        order = [0]
        for i in reversed(range(len(kinds))):
            controls = list(range(starts[i] + 1, starts[i] + 1 + kinds[i]))
            order += list(reversed(controls))
            if i > 0:
                order.append(starts[i])
        pts = pts[order]
        kinds = kinds[::-1]
    return Path(pts, kinds, is_closed=True)


def _oriented(p: Path) -> Path:
    """A one-outline child turned to wind positively (by its control polygon's signed
    area), so that where two children overlap their winding numbers add rather than
    cancel; a child of several outlines keeps its own (they may cut holes in each other)."""
    pts = np.asarray(p.points, float)
    x, y = pts[:, 0], pts[:, 1]
    if float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) >= 0:
        return p
    return _baked_path(p, np.eye(3), reverse=True)


def _simple(shape) -> bool:
    """A shape that never overlaps itself, for which evenodd and nonzero agree."""
    return isinstance(shape, (Circle, Ellipse, Rect))


class ClipPaths:
    """Turns clip references into clip groups of a scene, each (clip path, reference
    space, outer clip) once."""

    def __init__(self, root, local, matrix3, element_shapes, warn_unreadable, warn_overlap):
        self.defs = {e.attrib["id"]: e for e in root.iter()
                     if local(e.tag) == "clipPath" and "id" in e.attrib}
        self._root = root
        self._local = local
        self._matrix3 = matrix3
        self._element_shapes = element_shapes
        self._warn_unreadable = warn_unreadable
        self._warn_overlap = warn_overlap
        self._content: Dict[str, list] = {}
        self._groups: Dict[tuple, int] = {}

    def _user_bbox(self, e) -> Optional[Tuple[float, float, float, float]]:
        """The bounding box of an element in its own user space: a shape's own, or for a
        group that of its shapes' boxes mapped into it (exact unless they are rotated)."""
        import svgelements as se
        try:
            if isinstance(e, se.Shape):
                return e.bbox(transformed=False)
            inv = np.linalg.inv(self._matrix3(e.transform))
            pts = []
            stack = [iter(e)]
            while stack:
                c = next(stack[-1], None)
                if c is None:
                    stack.pop()
                elif isinstance(c, (se.Group, se.Use)):
                    stack.append(iter(c))
                elif isinstance(c, se.Shape):
                    b = c.bbox(transformed=False)
                    if b is None:
                        continue
                    m = inv @ self._matrix3(c.transform)
                    for x, y in ((b[0], b[1]), (b[2], b[1]), (b[0], b[3]), (b[2], b[3])):
                        pts.append(m[:2, :2] @ (x, y) + m[:2, 2])
            if not pts:
                return None
            pts = np.asarray(pts)
            return (*pts.min(axis=0), *pts.max(axis=0))
        except Exception:  # noqa: BLE001 - svgelements fails in many ways on bad input
            return None

    def _children(self, cid: str) -> list:
        """(fill shapes, transform within the clip path, clip rule) per child, read by
        svgelements from a document holding only the clip path's content (and the
        document's <defs>, for <use>)."""
        if cid in self._content:
            return self._content[cid]
        import svgelements as se
        clip = self.defs[cid]
        ns = clip.tag[:-len("clipPath")]
        doc = ET.Element(self._root.tag)
        # What a <use> in the clip path refers to, wherever it stands in the document,
        # goes into a <defs> of its own (drawn only by reference).
        refs = set()
        for u in clip.iter():
            if self._local(u.tag) == "use":
                for k, v in u.attrib.items():
                    if k.endswith("href") and v.startswith("#"):
                        refs.add(v[1:])
        if refs:
            defs = ET.SubElement(doc, ns + "defs")
            defs.extend(copy.deepcopy(e) for e in self._root.iter()
                        if e.attrib.get("id") in refs and e is not clip)
        wrapper = ET.SubElement(doc, ns + "g")
        for k in ("transform", "clip-rule", "style"):
            if k in clip.attrib:
                wrapper.set(k, clip.attrib[k])
        wrapper.extend(copy.deepcopy(c) for c in clip)
        svg = se.SVG.parse(io.BytesIO(ET.tostring(doc)), reify=False)
        out, stack = [], [iter([svg])]
        while stack:
            e = next(stack[-1], None)
            if e is None:
                stack.pop()
                continue
            if isinstance(e, (se.Group, se.Use)):
                stack.append(iter(e))
            elif isinstance(e, se.Shape) and \
                    e.values.get("visibility", "visible") not in ("hidden", "collapse") and \
                    str(e.values.get("display", "inline")).strip() != "none":
                fill, _ = self._element_shapes(e)
                if fill:
                    rule = str(e.values.get("clip-rule", "nonzero")).strip()
                    out.append((fill, self._matrix3(e.transform),
                                "evenodd" if rule == "evenodd" else "nonzero"))
        self._content[cid] = out
        return out

    def resolve(self, scene, chain, to_canvas: np.ndarray, check, depth: int = 0) -> int:
        """The clip group index for a chain of (clip id, reference matrix, bounding box)
        from the outermost in (-1: unclipped, CLIPPED_AWAY: nothing shows). Clip groups
        are appended to ``scene`` as needed; ``check(shapes, group)`` is None when the
        group can be drawn."""
        outer = -1
        for cid, ref, element in chain:
            outer = self._one(scene, cid, ref, element, outer, to_canvas, check, depth)
            if outer == CLIPPED_AWAY:
                return outer
        return outer

    def _one(self, scene, cid, ref, element, outer, to_canvas, check, depth) -> int:
        if cid not in self.defs or depth > MAX_CLIP_DEPTH:
            self._warn_unreadable()
            return outer
        clip = self.defs[cid]
        # The clip path may itself be clipped, in the same reference space.
        inner = clip_reference(clip.attrib.get("clip-path"))
        if inner is not None:
            outer = self._one(scene, inner, ref, element, outer, to_canvas, check, depth + 1)
            if outer == CLIPPED_AWAY:
                return outer
        obb = clip.attrib.get("clipPathUnits", "userSpaceOnUse").strip() == "objectBoundingBox"
        space = ref
        if obb:
            bbox = self._user_bbox(element)
            if bbox is None:
                self._warn_unreadable()
                return outer
            x0, y0, x1, y1 = bbox
            if not (x1 > x0 and y1 > y0):
                return CLIPPED_AWAY  # an empty box clips everything
            space = ref @ np.array([[x1 - x0, 0, x0], [0, y1 - y0, y0], [0, 0, 1]], float)
        key = (cid, space.tobytes(), outer)
        if key in self._groups:
            return self._groups[key]
        try:
            children = self._children(cid)
        except Exception:  # noqa: BLE001 - svgelements fails in many ways on bad input
            self._warn_unreadable()
            return outer
        if any(self._local(c.tag) == "text" for c in clip.iter()):
            self._warn_unreadable()  # glyph outlines are not read
            if not children:
                self._groups[key] = outer
                return outer
        if not children:
            self._groups[key] = CLIPPED_AWAY
            return CLIPPED_AWAY
        if len(children) == 1:
            shapes, m, rule = children[0]
            shapes = [copy.deepcopy(s) for s in shapes]
            transform = to_canvas @ space @ m
        else:
            shapes = [_oriented(_baked_path(s, m)) if len(fill) == 1 else _baked_path(s, m)
                      for fill, m, _ in children for s in fill]
            # Summed windings are the union for shapes of one orientation under nonzero;
            # the simple shapes are that whatever their rule.
            rules = {r for fill, _, r in children if not all(_simple(s) for s in fill)}
            rule = rules.pop() if len(rules) == 1 else "nonzero"
            if rules or any(len(fill) > 1 for fill, _, _ in children):
                self._warn_overlap()
            transform = to_canvas @ space
        group = ShapeGroup(list(range(len(shapes))), None, None, rule, transform,
                           clip=None if outer < 0 else outer)
        if check(shapes, group) is not None:
            self._warn_unreadable()
            self._groups[key] = outer
            return outer
        first = len(scene.shapes)
        scene.shapes += shapes
        group.shape_ids = [first + i for i in group.shape_ids]
        scene.groups.append(group)
        self._groups[key] = len(scene.groups) - 1
        return self._groups[key]
