"""pelmorakit: the user-facing companion of the pelmora differentiable rasterizer.

Build a ``Scene`` from shapes, paints and groups (or load one with ``load_svg``), then
``render`` it to a numpy image and ``render_grad`` a loss derivative back onto every
scene parameter. ``pelmorakit.fit`` fits shapes to an image; ``pelmorakit.torch`` (with
PyTorch installed) wraps rendering as an autograd function and a drawing as an nn.Module."""

from .scene import (Circle, Constant, Ellipse, Filter, LinearGradient, OpacityLayer, Path,
                    RadialGradient, Rect, Scene, ShapeGroup)
from .render import SceneGrad, render, render_grad
from .svg import SVGError, load_svg, save_svg, to_svg
from .image import load_png, save_png
from .optim import Adam
from . import fit
from .fit import FitResult

__all__ = [
    "Circle", "Constant", "Ellipse", "Filter", "LinearGradient", "OpacityLayer", "Path",
    "RadialGradient",
    "Rect", "Scene", "ShapeGroup", "SceneGrad", "render", "render_grad", "SVGError", "load_svg",
    "save_svg", "to_svg", "load_png", "save_png", "Adam", "fit", "FitResult",
]
