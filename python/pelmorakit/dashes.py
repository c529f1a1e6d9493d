"""Dashed strokes as separate open paths, one per dash.

SVG's ``stroke-dasharray`` is not a rendering feature of pelmora: the importer cuts each
stroked subpath into its dashes, and the dashes are drawn with the stroke group's caps and
joins. Derivatives of a render therefore reach the dash pieces' points, not the path that
was cut or the dash lengths.

Positions along a subpath are found through a table of arc lengths (each curve sampled
densely, lines exactly) and the curves are cut there by de Casteljau subdivision, so each
piece is a piece of the original curve, exactly.
"""

from __future__ import annotations

import math
import re
from typing import List, Optional, Sequence, Tuple

import numpy as np

from .scene import Path

__all__ = ["parse_dasharray", "parse_length", "dash_path", "dash_count", "MAX_DASHES"]

# Dashes one stroked element may become; beyond it the stroke is drawn solid (a dash
# array of tiny lengths on a long path would otherwise build millions of paths).
MAX_DASHES = 10_000
# Intervals per curve segment in the arc-length table; positions between the table's
# entries are interpolated linearly in the parameter.
CURVE_STEPS = 32

_UNITS = {"": 1.0, "px": 1.0, "pt": 96 / 72, "pc": 16.0, "mm": 96 / 25.4, "cm": 96 / 2.54,
          "in": 96.0, "q": 96 / 101.6, "em": 16.0, "ex": 8.0}
_LENGTH = re.compile(r"^([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)(%|[a-zA-Z]*)$")


def parse_length(text: str, percent_of: float) -> Optional[float]:
    """A length in user units (``em`` taken as 16 px), a percentage of ``percent_of``;
    ``None`` if it is not one."""
    m = _LENGTH.match(text.strip())
    if not m:
        return None
    value, unit = float(m.group(1)), m.group(2).lower()
    if unit == "%":
        value *= percent_of / 100.0
    elif unit in _UNITS:
        value *= _UNITS[unit]
    else:
        return None
    return value if math.isfinite(value) else None


def parse_dasharray(dasharray, dashoffset, viewport: Tuple[float, float]):
    """(dash lengths of even count, offset) for the two property values, ``None`` for a
    solid stroke, or the string ``"invalid"`` for values SVG treats as an error (drawn
    solid too). Percentages are of the viewport's normalised diagonal."""
    text = "none" if dasharray is None else str(dasharray).strip()
    if text in ("none", ""):
        return None
    diagonal = math.hypot(*viewport) / math.sqrt(2.0)
    values = [parse_length(t, diagonal) for t in re.split(r"[\s,]+", text) if t]
    if not values or any(v is None or v < 0 for v in values):
        return "invalid"
    if sum(values) <= 0:
        return None  # SVG draws such a stroke solid
    if len(values) % 2:
        values = values * 2
    offset = 0.0
    if dashoffset is not None and str(dashoffset).strip():
        offset = parse_length(str(dashoffset), diagonal)
        if offset is None:
            return "invalid"
    return np.array(values, dtype=np.float64), offset


def _segments(path: Path) -> List[np.ndarray]:
    """The control polygons of a path's segments (the closing one included)."""
    pts = np.asarray(path.points, dtype=np.float64).reshape(-1, 2)
    kinds = [int(k) for k in np.asarray(path.num_control_points).reshape(-1)]
    out, i, n = [], 0, len(pts)
    for k in kinds:
        idx = [(i + j) % n for j in range(k + 2)]
        out.append(pts[idx])
        i += k + 1
    return out


# Three-point Gauss-Legendre nodes and weights on [0, 1].
_GAUSS_T = np.array([0.5 - math.sqrt(0.15), 0.5, 0.5 + math.sqrt(0.15)])
_GAUSS_W = np.array([5.0, 8.0, 5.0]) / 18.0


def _arc_table(ctrl: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """(parameters, cumulative lengths) of a segment: exact for a line, for a curve the
    speed integrated by Gauss-Legendre quadrature on each of CURVE_STEPS intervals."""
    if len(ctrl) == 2:
        return np.array([0.0, 1.0]), np.array([0.0, float(np.hypot(*(ctrl[1] - ctrl[0])))])
    t = np.linspace(0.0, 1.0, CURVE_STEPS + 1)
    h = t[1] - t[0]
    nodes = (t[:-1, None] + h * _GAUSS_T[None, :]).reshape(-1)
    velocity = _evaluate((len(ctrl) - 1) * np.diff(ctrl, axis=0), nodes)
    speed = np.hypot(velocity[:, 0], velocity[:, 1]).reshape(CURVE_STEPS, 3)
    return t, np.concatenate([[0.0], np.cumsum(h * speed @ _GAUSS_W)])


def _evaluate(ctrl: np.ndarray, t: np.ndarray) -> np.ndarray:
    n = len(ctrl) - 1
    coeff = np.array([math.comb(n, j) for j in range(n + 1)], dtype=np.float64)
    basis = coeff * (t[:, None] ** np.arange(n + 1)) * ((1 - t[:, None]) ** np.arange(n, -1, -1))
    return basis @ ctrl


def _split(ctrl: np.ndarray, t: float) -> Tuple[np.ndarray, np.ndarray]:
    """de Casteljau: the control polygons of the parts before and after t."""
    left, right, pts = [ctrl[0]], [ctrl[-1]], ctrl
    while len(pts) > 1:
        pts = (1 - t) * pts[:-1] + t * pts[1:]
        left.append(pts[0])
        right.append(pts[-1])
    return np.array(left), np.array(right[::-1])


def _restrict(ctrl: np.ndarray, t0: float, t1: float) -> np.ndarray:
    """The control polygon of the part of a segment between parameters t0 <= t1."""
    if t1 <= 0.0:
        return np.repeat(ctrl[:1], len(ctrl), axis=0)
    part = ctrl if t1 >= 1.0 else _split(ctrl, t1)[0]
    return part if t0 <= 0.0 else _split(part, t0 / t1)[1]


def _intervals(length: float, dashes: np.ndarray, offset: float) -> List[Tuple[float, float]]:
    """The on-intervals of the dash pattern along a subpath of the given length."""
    phase = offset % float(dashes.sum())
    i = 0
    # A zero-length entry at the phase is a dash there (a dot).
    while phase > dashes[i] or (phase == dashes[i] and dashes[i] > 0):
        phase -= dashes[i]
        i = (i + 1) % len(dashes)
    out, s, left = [], 0.0, dashes[i] - phase
    while True:
        end = min(s + left, length)
        if i % 2 == 0:
            out.append((s, end))
        if end >= length:
            return out
        s, i = end, (i + 1) % len(dashes)
        left = dashes[i]


def dash_count(path: Path, dashes: np.ndarray) -> int:
    """An upper bound of the dashes one subpath gives."""
    total = sum(_arc_table(c)[1][-1] for c in _segments(path))
    return int(math.ceil(total / float(dashes.sum())) + 1) * len(dashes) // 2


def _dot(ctrl: np.ndarray, t: float, length: float) -> Optional[Path]:
    """A zero-length dash: a line of the given (tiny) length along the tangent at t, so
    that round caps draw a dot, square caps a square turned with the path, butt caps
    (nearly) nothing; None where the tangent is undefined."""
    velocity = _evaluate((len(ctrl) - 1) * np.diff(ctrl, axis=0), np.array([t]))[0]
    if not np.any(velocity):
        velocity = ctrl[-1] - ctrl[0]
    norm = float(np.hypot(*velocity))
    if norm == 0:
        return None
    centre = _evaluate(ctrl, np.array([t]))[0]
    half = 0.5 * length * velocity / norm
    return Path(np.array([centre - half, centre + half]), [0], is_closed=False)


def dash_path(path: Path, dashes: Sequence[float], offset: float = 0.0) -> List[Path]:
    """The dashes of one subpath as open paths (the pattern starts anew on each
    subpath, as in SVG). A dash of zero length becomes a line of 1e-5 of the path's
    coordinate scale along the path (see ``_dot``)."""
    dashes = np.asarray(dashes, dtype=np.float64)
    segs = _segments(path)
    tables = [_arc_table(c) for c in segs]
    starts = np.concatenate([[0.0], np.cumsum([tab[1][-1] for tab in tables])])
    dot_length = 1e-5 * (1.0 + float(np.abs(np.asarray(path.points, float)).max()))
    pieces = []
    for a, b in _intervals(float(starts[-1]), dashes, offset):
        if a == b:
            k = min(int(np.searchsorted(starts, a, side="right")) - 1, len(segs) - 1)
            t, s = tables[k]
            dot = _dot(segs[k], float(np.interp(a - starts[k], s, t)), dot_length)
            if dot is not None:
                pieces.append(dot)
            continue
        ctrls = []
        for k, (ctrl, (t, s)) in enumerate(zip(segs, tables)):
            lo, hi = starts[k], starts[k + 1]
            if not (lo < b and hi > a):
                continue
            t0 = float(np.interp(a - lo, s, t)) if a > lo else 0.0
            t1 = float(np.interp(b - lo, s, t)) if b < hi else 1.0
            ctrls.append(_restrict(ctrl, t0, t1))
        if ctrls:
            points = [ctrls[0][0]] + [p for c in ctrls for p in c[1:]]
            pieces.append(Path(np.array(points), [len(c) - 2 for c in ctrls],
                               is_closed=False))
    return pieces
