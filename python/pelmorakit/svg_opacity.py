"""SVG opacity as opacity layers, both ways.

Import: every translucent ``<g>`` (or ``<use>``, or the root ``<svg>``) and every
translucent element is an opacity token on the elements below it. A token that ends up
holding two or more shape groups becomes an ``OpacityLayer`` over them (SVG composites
its content on its own, then blends it); a token over a single group is folded into that
group's paint alpha, which is the same picture for a group with one paint. Tokens nested
deeper than the renderer's layer depth are folded too, the one approximation left
(reported as "group opacity").

Export: the groups of each layer are wrapped in ``<g opacity="...">``, nested like the
layers."""

from __future__ import annotations

import dataclasses
import xml.etree.ElementTree as ET
from collections import Counter
from typing import Callable, Dict, List, Sequence, Tuple

import numpy as np

from .scene import MAX_OPACITY_LAYER_DEPTH, Constant, OpacityLayer

# An opacity token: (unique id, opacity), outermost first in a chain.
Chain = Tuple[Tuple[int, float], ...]


def plan_opacity_layers(chains: Sequence[Chain]) -> Tuple[List[OpacityLayer], List[float], int]:
    """From each shape group's chain of opacity tokens: the opacity layers, the factor to
    fold into each group's paint alpha, and the number of groups whose tokens had to be
    folded for lack of nesting depth."""
    counts = Counter(token for chain in chains for token, _ in chain)
    spans: Dict[int, List[int]] = {}
    opacity_of: Dict[int, float] = {}
    folds: List[float] = []
    too_deep = 0
    for g, chain in enumerate(chains):
        fold, depth, folded_deep = 1.0, 0, False
        for token, opacity in chain:
            # Every group under a token has the same kept tokens above it (theirs hold
            # at least as many groups), so a token's depth is the same in all its groups.
            if counts[token] < 2 or depth >= MAX_OPACITY_LAYER_DEPTH:
                folded_deep |= counts[token] >= 2
                fold *= opacity
                continue
            depth += 1
            span = spans.setdefault(token, [g, g])
            assert span[1] == g - 1 or span[0] == g, "a token's groups are consecutive"
            span[1] = g
            opacity_of[token] = opacity
        folds.append(fold)
        too_deep += folded_deep
    layers = [OpacityLayer(first, last - first + 1, opacity_of[token])
              for token, (first, last) in spans.items()]
    layers.sort(key=lambda l: (l.first_group, -l.num_groups))
    return layers, folds, too_deep


def scale_paint_alpha(paint, factor: float):
    """A copy of ``paint`` (None, a Constant or a gradient) with its alpha scaled."""
    if paint is None or factor == 1.0:
        return paint
    if isinstance(paint, Constant):
        color = np.array(paint.color, dtype=np.float64).reshape(-1)
        color[3] *= factor
        return Constant(color)
    colors = np.array(paint.colors, dtype=np.float64)
    colors[:, 3] *= factor
    return dataclasses.replace(paint, colors=colors)


def nest_in_opacity_groups(group_elements: Sequence[List[ET.Element]], layers: Sequence[OpacityLayer],
                           fmt: Callable[[float], str]) -> List[ET.Element]:
    """The elements of every group in order, the groups of each opacity layer wrapped in
    a ``<g opacity>`` (layers validated: properly nested)."""
    order = sorted(range(len(layers)), key=lambda l: (int(layers[l].first_group), -int(layers[l].num_groups), l))
    root = {"first": 0, "end": len(group_elements), "children": []}
    stack = [root]
    for l in order:
        first = int(layers[l].first_group)
        while stack[-1] is not root and stack[-1]["end"] <= first:
            stack.pop()
        # Equal ranges: the later one lands inside the earlier (its end is not <= first).
        node = {"first": first, "end": first + int(layers[l].num_groups), "opacity": float(layers[l].opacity),
                "children": []}
        stack[-1]["children"].append(node)
        stack.append(node)

    def emit(node) -> List[ET.Element]:
        out: List[ET.Element] = []
        children = iter(node["children"])  # disjoint, in group order
        child = next(children, None)
        g = node["first"]
        while g < node["end"]:
            if child is not None and child["first"] == g:
                wrap = ET.Element("g", {"opacity": fmt(child["opacity"])})
                wrap.extend(emit(child))
                out.append(wrap)
                g = child["end"]
                child = next(children, None)
            else:
                out.extend(group_elements[g])
                g += 1
        return out

    return emit(root)
