"""Rendering and differentiation of a ``Scene`` into numpy arrays."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterator, List, Optional, Tuple

import numpy as np

from .detach import detach_value, detached_filter, detached_scene
from .scene import (MAX_INT32, Filter, ModuleScene, Scene, _as_float64, _color, data_address,
                    _float_array, _float_rows, check_filter, module, module_errors)
from .scene_cache import cached_module_scene

__all__ = ["render", "render_grad", "SceneGrad", "RenderOptions"]

# Sample indices and the float offsets into the images are 32-bit signed inside the
# module: width * height * samples_x * samples_y and 4 * width * height must fit.
_MAX_SAMPLES = MAX_INT32
MAX_PIXELS = MAX_INT32 // 4


@dataclass
class RenderOptions:
    width: int
    height: int
    samples_x: int
    samples_y: int
    seed: int
    filter: Filter
    prefiltered: bool
    background: Optional[np.ndarray]      # (H, W, 4) float32, or None
    background_kind: str                  # "none", "color" (one RGBA), "rgba", "rgb"
    eval_positions: Optional[np.ndarray]  # (M, 2) float32, or None
    coverage: str = "sampled"             # "sampled" or "exact"

    @property
    def eval_mode(self) -> bool:
        return self.eval_positions is not None


def _positive_int(value, what: str) -> int:
    if (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer))
            or not 0 < value <= MAX_INT32):
        raise ValueError(f"{what} must be an integer in [1, {MAX_INT32}], got {value!r}")
    return int(value)


def make_options(width, height, samples=2, samples_x=None, samples_y=None, seed=0,
                 filter=None, background=None, prefiltered=False,
                 eval_positions=None, coverage="sampled") -> RenderOptions:
    width = _positive_int(width, "width")
    height = _positive_int(height, "height")
    nx = _positive_int(samples if samples_x is None else samples_x, "samples_x")
    ny = _positive_int(samples if samples_y is None else samples_y, "samples_y")
    if width * height > MAX_PIXELS:
        raise ValueError(f"an image of {width} x {height} pixels is too large: width * height "
                         f"must be at most {MAX_PIXELS}")
    if width * height * nx * ny > _MAX_SAMPLES:
        raise ValueError(f"width * height * samples_x * samples_y = {width * height * nx * ny} "
                         f"exceeds {_MAX_SAMPLES}")
    if (isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer))
            or not 0 <= seed < 2**64):
        raise ValueError(f"seed must be an integer in [0, 2**64), got {seed!r}")
    flt = Filter() if filter is None else detached_filter(filter)
    # Colours need filter weights; distances at eval_positions do not use the filter.
    check_filter(flt, for_color=eval_positions is None)
    _check_coverage(coverage, flt, prefiltered)
    background, eval_positions = detach_value(background), detach_value(eval_positions)
    bg, kind = None, "none"
    if background is not None:
        if isinstance(background, str):
            from .image import parse_color
            background = parse_color(background)
        a = _as_float64(background, "background")
        if a.ndim == 1:
            bg, kind = _solid_image(_color(a, "background"), height, width), "color"
        elif a.shape == (height, width, 3):
            a = np.concatenate([a, np.ones((height, width, 1))], axis=2)
            bg, kind = _float_array(a, (height, width, 4), "background image"), "rgb"
        else:
            bg, kind = _float_array(a, (height, width, 4), "background image"), "rgba"
    positions = None
    if eval_positions is not None:
        positions = _float_rows(eval_positions, 2, "eval_positions")
    return RenderOptions(width, height, nx, ny, int(seed), flt, bool(prefiltered), bg, kind,
                         positions, coverage)


# The last solid background image built, (key, image): fitting loops render one size with
# one background colour call after call, and a fresh 4 MB image per 512 x 512 call costs
# its page faults and the allocator's trim of it (with the shootdown of the workers' page
# tables) every time. Kept only up to _SOLID_CACHE_BYTES, read-only.
_SOLID_CACHE_BYTES = 64 << 20
_last_solid = (None, None)


def _solid_image(color: np.ndarray, height: int, width: int) -> np.ndarray:
    """A read-only (H, W, 4) float32 image of one colour. Copied a row at a time:
    broadcasting the colour straight into the image copies it 16 bytes at a time, 15 times
    slower (2.3 ms at 512 x 512, a fifth of a forward call of a small scene)."""
    global _last_solid
    key = (height, width, color.tobytes())
    cached_key, cached = _last_solid
    if cached_key == key:
        return cached
    row = np.empty((width, 4), np.float32)
    row[:] = color
    image = np.empty((height, width, 4), np.float32)
    image[:] = row
    image.flags.writeable = False
    if image.nbytes <= _SOLID_CACHE_BYTES:
        _last_solid = (key, image)
    return image


COVERAGES = ("sampled", "exact")


def _check_coverage(coverage, flt: Filter, prefiltered) -> None:
    if coverage not in COVERAGES:
        raise ValueError(f"coverage must be one of {', '.join(COVERAGES)}, got {coverage!r}")
    if coverage == "exact":
        if prefiltered:
            raise ValueError('coverage="exact" cannot be combined with prefiltered=True')
        if flt.type != "box" or float(flt.radius) != 0.5:
            raise ValueError('coverage="exact" integrates each pixel\'s own square and needs the box '
                             f'filter of radius 0.5, got {flt.type} with radius {flt.radius!r}')


def _addr(pm, array):
    return pm.float_ptr(0 if array is None else data_address(array))


def _positions_inside(opts: RenderOptions) -> bool:
    p = opts.eval_positions
    return bool(np.all((p[:, 0] >= 0) & (p[:, 0] < opts.width) &
                       (p[:, 1] >= 0) & (p[:, 1] < opts.height)))


def _call(ms: ModuleScene, opts: RenderOptions, *, image=None, sdf=None, d_image=None,
          d_sdf=None, d_background=None, d_translation=None) -> None:
    pm = module()
    for a in (image, sdf, d_image, d_sdf, d_background, d_translation):
        assert a is None or (a.dtype == np.float32 and a.flags["C_CONTIGUOUS"])
    positions = opts.eval_positions
    num_positions = 0 if positions is None else int(positions.shape[0])
    background = opts.background
    if opts.eval_mode and not _positions_inside(opts):
        # Per-pixel arrays are indexed by the pixel under each position.
        background = d_background = d_translation = None
    with module_errors():
        pm.render(ms.handle, _addr(pm, background), _addr(pm, image), _addr(pm, sdf),
                  opts.width, opts.height, opts.samples_x, opts.samples_y, opts.seed,
                  _addr(pm, d_background), _addr(pm, d_image), _addr(pm, d_sdf),
                  _addr(pm, d_translation), opts.prefiltered, _addr(pm, positions),
                  num_positions, getattr(pm.Coverage, opts.coverage))


def forward(ms: ModuleScene, opts: RenderOptions, want_image=True, want_sdf=False):
    """Runs the forward pass on a built scene; returns (image or None, sdf or None)."""
    h, w = opts.height, opts.width
    if opts.eval_mode:
        sdf = np.zeros(opts.eval_positions.shape[0], dtype=np.float32)
        if sdf.size and ms.scene.groups:
            _call(ms, opts, sdf=sdf)
        return None, sdf
    image = np.zeros((h, w, 4), dtype=np.float32) if want_image else None
    sdf = np.zeros((h, w), dtype=np.float32) if want_sdf else None
    if not ms.scene.groups:
        # Nothing covers any pixel: the module needs at least one group to walk.
        if want_sdf:
            raise ValueError("a signed-distance image needs at least one shape group")
        if opts.background is not None:
            image[...] = opts.background
        return image, None
    _call(ms, opts, image=image, sdf=sdf)
    return image, sdf


def render(scene: Scene, width: int, height: int, *, samples: int = 2,
           samples_x: Optional[int] = None, samples_y: Optional[int] = None, seed: int = 0,
           filter: Optional[Filter] = None, background=None, prefiltered: bool = False,
           sdf: bool = False, eval_positions=None, coverage: str = "sampled"):
    """Renders ``scene`` into a ``height`` x ``width`` image.

    ``samples`` strata per pixel in x and y (``samples_x``/``samples_y`` override each),
    jittered with ``seed``; ``filter`` defaults to a box of radius 0.5 (each pixel averages
    its own samples). ``background``: ``None`` (transparent black), an RGB(A) colour or
    colour name, or an (H, W, 3|4) image. ``prefiltered`` ramps coverage over one canvas
    unit around each boundary instead of point sampling.

    Returns the (H, W, 4) float32 RGBA image (straight alpha); with ``sdf=True`` the tuple
    (image, distance) where distance is (H, W), negative inside fills. With
    ``eval_positions`` (M, 2) (x, y pixel positions) only distances are computed and the
    (M,) array is returned.

    ``coverage="exact"`` (box filter of radius 0.5 only) colours each pixel by the exact
    area of every layer inside it instead of by samples: no noise, no ``samples`` needed
    for colour (distances stay sampled)."""
    opts = make_options(width, height, samples, samples_x, samples_y, seed, filter,
                        background, prefiltered, eval_positions, coverage)
    with cached_module_scene(scene, detached_scene(scene), opts.filter) as ms:
        image, distance = forward(ms, opts, want_image=True, want_sdf=sdf)
    if opts.eval_mode:
        return distance
    return (image, distance) if sdf else image


@dataclass
class SceneGrad:
    """Derivatives of a loss with respect to every parameter of a scene.

    ``shapes[i]`` is a dict with the keys of shape i's parameters ("radius", "center",
    "p_min", "p_max", "points", "thickness", "stroke_width"); ``groups[g]`` has "fill" and
    "stroke" (``None`` or a dict with "color", or "begin"/"end" or "center"/"radius"/
    "focal"/"focal_radius"/"transform" plus "offsets" and "colors") and "transform" (3x3). ``background`` is shaped like the
    background that was given (``None`` without one), ``translation`` is (H, W, 2) (the
    derivative with respect to shifting the scene content under each pixel), and
    ``filter_radius`` a float: the derivative of the expected image (the mean over seeds)
    with respect to the radius, for the box filter coming entirely from samples entering
    and leaving the support; where the support's edge lies on stratum boundaries (a box
    radius of 0.5) it is the mean of the two one-sided derivatives. With prefiltering it
    is that of the image as rendered (0 for the box filter). Stroke widths and
    thicknesses are full widths."""
    shapes: List[dict]
    groups: List[dict]
    filter_radius: float
    background: Optional[np.ndarray]
    translation: Optional[np.ndarray]
    opacity_layers: List[dict] = field(default_factory=list)  # {"opacity": ...} per layer

    def items(self) -> Iterator[Tuple[tuple, Any]]:
        """(key, derivative) pairs under the keys of ``Scene.parameter_items``: every one
        of its keys, plus the transform of each group that has none (the derivative at
        the identity) and the focal point and transform of each radial gradient that
        leaves them ``None`` (the derivative at the centre and at the identity)."""
        for i, d in enumerate(self.shapes):
            for name, value in d.items():
                yield ("shapes", i, name), value
        for g, d in enumerate(self.groups):
            for role in ("fill", "stroke"):
                if d[role] is not None:
                    for name, value in d[role].items():
                        yield ("groups", g, role, name), value
            yield ("groups", g, "transform"), d["transform"]
        for l, d in enumerate(self.opacity_layers):
            yield ("opacity_layers", l, "opacity"), d["opacity"]

    def __getitem__(self, key: tuple):
        if key[0] == "shapes":
            return self.shapes[key[1]][key[2]]
        if key[0] == "opacity_layers":
            return self.opacity_layers[key[1]][key[2]]
        d = self.groups[key[1]]
        return d[key[2]] if len(key) == 3 else d[key[2]][key[3]]


def backward(ms: ModuleScene, opts: RenderOptions, d_image=None, d_sdf=None,
             image_derivatives: bool = True) -> SceneGrad:
    """Runs the backward pass on a built scene whose derivative records are still zero.
    ``image_derivatives=False`` leaves out the background and translation derivatives
    (``None`` in the result) for callers that need only the scene's."""
    h, w = opts.height, opts.width
    if d_image is None and d_sdf is None:
        raise ValueError("render_grad needs d_image and/or d_sdf")
    if not ms.scene.groups:
        raise ValueError("a scene without shape groups has nothing to differentiate")
    if d_image is not None:
        if opts.eval_mode:
            raise ValueError("d_image cannot be combined with eval_positions (colour is "
                             "not available at arbitrary positions)")
        d_image = _float_array(d_image, (h, w, 4), "d_image")
        check_filter(opts.filter, for_color=True)
    if d_sdf is not None:
        shape = (opts.eval_positions.shape[0],) if opts.eval_mode else (h, w)
        d_sdf = _float_array(d_sdf, shape, "d_sdf")
    d_background = None if opts.background is None else np.zeros((h, w, 4), np.float32)
    d_translation = np.zeros((h, w, 2), np.float32)
    if (opts.eval_mode and not _positions_inside(opts)) or not image_derivatives:
        d_translation = None
    if not image_derivatives:
        d_background = None
    if not opts.eval_mode or d_sdf.size:
        _call(ms, opts, d_image=d_image, d_sdf=d_sdf, d_background=d_background,
              d_translation=d_translation)
    if d_background is None:
        pass
    elif opts.background_kind == "color":
        d_background = d_background.reshape(-1, 4).sum(axis=0, dtype=np.float64).astype(np.float32)
    elif opts.background_kind == "rgb":
        d_background = np.ascontiguousarray(d_background[..., :3])
    shapes, groups, layers = ms.gradients()
    return SceneGrad(shapes=shapes, groups=groups,
                     filter_radius=float(ms.handle.get_d_filter_radius()),
                     background=d_background, translation=d_translation,
                     opacity_layers=layers)


def render_grad(scene: Scene, width: int, height: int, d_image=None, d_sdf=None, *,
                samples: int = 2, samples_x: Optional[int] = None,
                samples_y: Optional[int] = None, seed: int = 0,
                filter: Optional[Filter] = None, background=None, prefiltered: bool = False,
                eval_positions=None, coverage: str = "sampled") -> SceneGrad:
    """Back-propagates ``d_image`` (H, W, 4), the derivative of a loss with respect to the
    image that ``render`` returns with the same arguments, and/or ``d_sdf`` (H, W) or (M,)
    with respect to the distances, to every scene parameter.

    Calls are independent (nothing accumulates between them); a call on a scene object
    rendered before checks and writes only the values that changed since. The boundary terms are Monte Carlo estimates: more samples, less noise; pass a
    different ``seed`` per optimisation step to avoid a fixed bias pattern. With
    ``coverage="exact"`` the derivatives are the exact, deterministic derivatives of the
    exact-coverage image."""
    opts = make_options(width, height, samples, samples_x, samples_y, seed, filter,
                        background, prefiltered, eval_positions, coverage)
    with cached_module_scene(scene, detached_scene(scene), opts.filter) as ms:
        return backward(ms, opts, detach_value(d_image), detach_value(d_sdf))
