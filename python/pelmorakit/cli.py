"""Command-line tools: ``pelmora-render`` and ``pelmora-fit``."""

from __future__ import annotations

import argparse
import errno
import os
import sys
import tempfile
import warnings
from typing import List, Optional

from .scene import FILTER_TYPES, MAX_FILTER_RADIUS, MAX_LAYERS, Filter

__all__ = ["render_main", "fit_main", "fit_batch_main", "bundled_target"]


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Appends "(default: ...)" to every option whose help does not explain its default
    itself."""

    def _get_help_string(self, action):
        if "(default" in (action.help or "") or action.required:
            return action.help
        return super()._get_help_string(action)


def bundled_target() -> str:
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "target.png")


# Documented maxima of the command-line tools, checked before any work (the renderer's
# own bounds on pixels and samples are checked too, through make_options). A 16 384^2
# image is 4 GiB of float RGBA; the fit size is pelmora-fit-batch's bound; 256 shapes is
# the layer count the compositing holds at one sample (each fit shape is one filled
# layer).
MAX_IMAGE_SIDE = 16384
MAX_SAMPLES = 64
MAX_FIT_SIZE = 4096
MAX_FIT_SHAPES = MAX_LAYERS
MAX_FIT_ITERS = 10**7
MAX_SCALE = 64


def _int_in(lo: int, hi: int):
    def integer(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid integer {text!r}") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"must be in [{lo}, {hi}], got {value}")
        return value
    return integer


def _float_in(lo: float, hi: float, lo_open: bool = True):
    """An argparse type for a number in (lo, hi] (or [lo, hi] when not ``lo_open``)."""
    def number(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid number {text!r}") from None
        # Written so that nan and inf fail too.
        if not ((lo < value) if lo_open else (lo <= value)) or not value <= hi:
            interval = f"{'(' if lo_open else '['}{lo:g}, {hi:g}]"
            raise argparse.ArgumentTypeError(f"must be a finite number in {interval}, "
                                             f"got {text}")
        return value
    return number


def _check_writable(path: str) -> None:
    """Raises OSError unless ``path`` can be written, by trying it: an existing file is
    opened for appending (nothing is truncated), otherwise a scratch file is made and
    removed in its directory. Permission bits alone would not do (root ignores them)."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a directory", path)
    if os.path.exists(path):
        with open(path, "ab"):
            return
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise FileNotFoundError(errno.ENOENT, "no such directory", directory)
    fd, scratch = tempfile.mkstemp(dir=directory, prefix=".pelmora-write-test-")
    os.close(fd)
    os.remove(scratch)


def _fail(prog: str, message) -> int:
    print(f"{prog}: error: {message}", file=sys.stderr)
    return 1


def _os_message(exc: OSError, path: str) -> str:
    """The reason of an OSError about ``path``, naming the file only if it is another."""
    reason = exc.strerror or str(exc)
    if exc.filename is not None and os.fspath(exc.filename) != path:
        return f"{exc.filename}: {reason}"
    return reason


def _reason(exc: ValueError) -> str:
    return getattr(exc, "reason", None) or str(exc)  # an SVGError names its file itself


# What pelmora-render writes, by the output file's extension.
OUTPUT_FORMATS = {".png": "PNG", ".svg": "SVG"}


def _output_format(path: str) -> str:
    """The output format named by the file name, or ValueError saying why it is refused."""
    ext = os.path.splitext(path)[1].lower()
    if ext in OUTPUT_FORMATS:
        return OUTPUT_FORMATS[ext]
    names = " or ".join(OUTPUT_FORMATS)
    if ext == ".pdf":
        raise ValueError(f"cannot write {path}: PDF output is not supported; name a "
                         f"{names} file")
    raise ValueError(f"cannot write {path}: the name does not say {names}, the formats "
                     f"pelmora-render writes")


def render_main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="pelmora-render",
        description="Render an SVG file to a PNG image with pelmora, or write the scene "
                    "pelmora reads from it as SVG.",
        formatter_class=_HelpFormatter)
    parser.add_argument("input", help="SVG file")
    parser.add_argument("output", help="file to write: NAME.png (the rendered image) or "
                                       "NAME.svg (the imported scene, at the size asked for; "
                                       "the rendering options do not apply)")
    parser.add_argument("--width", type=_int_in(1, MAX_IMAGE_SIDE),
                        help="image width (default: the SVG's; keeps the aspect ratio when "
                             f"only one of --width/--height is given; at most {MAX_IMAGE_SIDE})")
    parser.add_argument("--height", type=_int_in(1, MAX_IMAGE_SIDE),
                        help="image height (default: the SVG's, or the aspect ratio's for a "
                             f"given --width; at most {MAX_IMAGE_SIDE})")
    parser.add_argument("--coverage", choices=("exact", "sampled"), default=None,
                        help="pixel coverage: each shape's exact area in the pixel (noise-free; "
                             "box filter of radius 0.5 only), or jittered point samples; "
                             "default: exact, unless a sampling option (--samples, --seed, "
                             "--filter, --radius, --prefiltered) is given")
    parser.add_argument("--samples", type=_int_in(1, MAX_SAMPLES), default=None,
                        help=f"strata per pixel in x and y (1 to {MAX_SAMPLES}; default 4)")
    parser.add_argument("--filter", choices=FILTER_TYPES, default=None,
                        help="reconstruction filter (default box)")
    parser.add_argument("--radius", type=_float_in(0.0, MAX_FILTER_RADIUS), default=None,
                        help="filter radius in pixels (default 0.5)")
    # White by default: over a transparent background the edge pixels average the paint
    # with transparent black, which PNG viewers show as a dark fringe.
    parser.add_argument("--background", default="white",
                        help="background colour, e.g. white, #ffcc00 or none")
    parser.add_argument("--seed", type=_int_in(0, 2**64 - 1), default=None,
                        help="seed of the sample jitter")
    parser.add_argument("--prefiltered", action="store_true",
                        help="smooth coverage instead of point sampling")
    parser.add_argument("--max-elements", type=_int_in(1, 2**31 - 1), default=None,
                        help="refuse SVG files with more elements once <use> is expanded "
                             "(default: pelmorakit.svg.MAX_ELEMENTS)")
    args = parser.parse_args(argv)
    prog = parser.prog
    sampling = [name for name, value in (("--samples", args.samples), ("--seed", args.seed),
                                          ("--filter", args.filter), ("--radius", args.radius),
                                          ("--prefiltered", args.prefiltered or None))
                if value is not None]
    coverage = args.coverage or ("sampled" if sampling else "exact")
    if coverage == "exact":
        if args.prefiltered:
            parser.error("argument --coverage exact: not with --prefiltered")
        if (args.filter or "box") != "box" or (args.radius if args.radius is not None else 0.5) != 0.5:
            parser.error("argument --coverage exact: needs the box filter of radius 0.5")
    args.samples = 4 if args.samples is None else args.samples
    args.seed = 0 if args.seed is None else args.seed
    args.filter = args.filter or "box"
    args.radius = 0.5 if args.radius is None else args.radius
    try:
        output_format = _output_format(args.output)
    except ValueError as exc:
        return _fail(prog, exc)

    from .image import parse_color, save_png
    from .render import render
    from .svg import MAX_ELEMENTS, load_svg, save_svg
    try:
        background = parse_color(args.background)
    except ValueError as exc:
        parser.error(f"argument --background: {exc}")
    try:
        _check_writable(args.output)
    except OSError as exc:
        return _fail(prog, f"cannot write {args.output}: {_os_message(exc, args.output)}")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scene = load_svg(args.input, width=args.width, height=args.height,
                             max_elements=args.max_elements or MAX_ELEMENTS)
        for w in caught:
            print(f"{prog}: warning: {w.message}", file=sys.stderr)
    except OSError as exc:
        return _fail(prog, f"cannot read {args.input}: {_os_message(exc, args.input)}")
    except ValueError as exc:
        return _fail(prog, f"cannot read {args.input}: {_reason(exc)}")
    # The scene's canvas is the image: load_svg maps the drawing exactly into the size
    # asked for, so the image is never stretched to whole pixels.
    width, height = scene.canvas_width, scene.canvas_height
    if max(width, height) > MAX_IMAGE_SIDE:
        return _fail(prog, f"a {width} x {height} image is larger than {MAX_IMAGE_SIDE} pixels "
                           f"on a side; choose a size with --width/--height")
    try:
        if output_format == "SVG":
            save_svg(scene, args.output)
        else:
            image = render(scene, width, height, samples=args.samples, seed=args.seed,
                           filter=Filter(args.filter, args.radius), background=background,
                           prefiltered=args.prefiltered, coverage=coverage)
            save_png(args.output, image)
    except OSError as exc:
        return _fail(prog, f"cannot write {args.output}: {_os_message(exc, args.output)}")
    except (ValueError, MemoryError) as exc:
        return _fail(prog, f"cannot render {args.input}: {exc or type(exc).__name__}")
    print(f"wrote {args.output} ({width}x{height})")
    return 0


def _plot_losses(losses, path: str) -> None:
    import matplotlib
    import numpy as np
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(5, 3.2), dpi=100)
    ax.plot(np.arange(1, len(losses) + 1), losses, color="#2060c0", lw=1.2)
    ax.set_yscale("log")
    ax.set_xlabel("iteration")
    ax.set_ylabel("mean squared error")
    ax.set_title("pelmora-fit")
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def fit_main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="pelmora-fit",
        description="Fit filled closed cubic paths to a target image by gradient descent "
                    "(Adam) through the differentiable rasterizer.",
        formatter_class=_HelpFormatter)
    parser.add_argument("target", nargs="?", default=None,
                        help="target image (default: a bundled 64x64 picture)")
    parser.add_argument("output", nargs="?", default="fit.svg", help="SVG file to write")
    parser.add_argument("--shapes", type=_int_in(1, MAX_FIT_SHAPES), default=16,
                        help=f"number of paths (1 to {MAX_FIT_SHAPES})")
    parser.add_argument("--iters", type=_int_in(1, MAX_FIT_ITERS), default=300,
                        help="optimisation steps")
    parser.add_argument("--samples", type=_int_in(1, MAX_SAMPLES), default=2,
                        help="strata per pixel in x and y (with --coverage sampled)")
    parser.add_argument("--coverage", choices=("exact", "sampled"), default="exact",
                        help="pixel coverage: exact areas with exact derivatives (default), "
                             "or --samples jittered samples")
    parser.add_argument("--size", type=_int_in(1, MAX_FIT_SIZE), default=64,
                        help="resample the target so that its longer side has this size "
                             f"(at most {MAX_FIT_SIZE})")
    parser.add_argument("--seed", type=_int_in(0, 2**32 - 1), default=0,
                        help="seed of the initial shapes and of every step's sampling: the "
                             "same seed gives the same fit on the same machine")
    parser.add_argument("--patience", type=_int_in(1, MAX_FIT_ITERS), default=30,
                        help="stop once this many steps in a row have not lowered the best "
                             "loss by --tolerance")
    parser.add_argument("--tolerance", type=_float_in(0.0, 1.0, lo_open=False), default=1e-3,
                        help="relative loss decrease that counts as progress")
    parser.add_argument("--no-early-stop", action="store_true",
                        help="run all --iters steps even when the loss has plateaued")
    parser.add_argument("--lr", type=_float_in(0.0, float(MAX_FIT_SIZE), lo_open=False),
                        default=None, help="learning rate of the control points in pixels "
                                           "(default: 1%% of the image size; 0 holds them)")
    parser.add_argument("--png", default=None, help="result PNG (default: OUTPUT with .png)")
    parser.add_argument("--plot", default=None,
                        help="loss curve PNG (default: OUTPUT with _loss.png)")
    parser.add_argument("--scale", type=_int_in(1, MAX_SCALE), default=4,
                        help="the result PNG is rendered this many times larger (its longer "
                             f"side at most {MAX_IMAGE_SIDE})")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    prog = parser.prog
    if args.size * args.scale > MAX_IMAGE_SIDE:
        parser.error(f"--size * --scale = {args.size * args.scale} exceeds {MAX_IMAGE_SIDE}, "
                     f"the longest side of the result PNG")

    from .fit import fit
    from .image import load_target, save_png
    from .render import make_options, render
    from .svg import save_svg
    # Both renders' bounds (pixels, samples) are checked on the largest image they can
    # get, before anything is read or fitted.
    renders = ((args.size, args.samples, f"--size {args.size} with --samples {args.samples}"),
               (args.size * args.scale, 4, f"the result PNG (--size * --scale = "
                                           f"{args.size * args.scale}, 4 x 4 samples)"))
    for side, samples, what in renders:
        try:
            make_options(side, side, samples=samples)
        except ValueError as exc:
            parser.error(f"{what}: {exc}")

    target_path = args.target or bundled_target()
    base = os.path.splitext(args.output)[0]
    png_path = args.png or base + ".png"
    plot_path = args.plot or base + "_loss.png"
    for path in (args.output, png_path, plot_path):
        try:
            _check_writable(path)
        except OSError as exc:
            return _fail(prog, f"cannot write {path}: {_os_message(exc, path)}")
    try:
        target = load_target(target_path, args.size)
    except OSError as exc:
        return _fail(prog, f"cannot read {target_path}: {_os_message(exc, target_path)}")
    except ValueError as exc:
        return _fail(prog, f"cannot read {target_path}: {_reason(exc)}")

    bar = None
    if not args.quiet:
        from tqdm import tqdm
        bar = tqdm(total=args.iters, desc="fitting", unit="it")

    def progress(it: int, loss: float) -> None:
        if bar is not None:
            bar.set_postfix(loss=f"{loss:.5f}")
            bar.update(1)

    try:
        result = fit(target, num_shapes=args.shapes, iterations=args.iters,
                     samples=args.samples, seed=args.seed, lr_points=args.lr,
                     callback=progress,
                     patience=None if args.no_early_stop else args.patience,
                     tolerance=args.tolerance, coverage=args.coverage)
    except (ValueError, MemoryError) as exc:
        return _fail(prog, f"fitting failed: {exc or type(exc).__name__}")
    finally:
        if bar is not None:
            bar.close()
    scene = result.scene
    try:
        save_svg(scene, args.output)
        image = render(scene, scene.canvas_width * args.scale,
                       scene.canvas_height * args.scale, samples=4,
                       background=(1.0, 1.0, 1.0, 1.0))
        save_png(png_path, image)
        _plot_losses(result.losses, plot_path)
    except OSError as exc:
        return _fail(prog, f"cannot write the results: {_os_message(exc, '')}")
    except (ValueError, MemoryError) as exc:
        return _fail(prog, f"cannot write the results: {exc or type(exc).__name__}")
    if result.stopped_early:
        print(f"stopped after {len(result.losses)} of {args.iters} steps: the loss has "
              f"not improved by {args.tolerance:g} in {args.patience} steps")
    print(f"loss {result.losses[0]:.5f} -> {result.losses[-1]:.5f}; wrote {args.output}, "
          f"{png_path}, {plot_path}")
    return 0


def fit_batch_main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="pelmora-fit-batch",
        description="Fit every input image like pelmora-fit and write OUT/<name>.svg, a "
                    "preview OUT/<name>.png and OUT/manifest.jsonl, on a local Dask cluster "
                    "or an existing one. A second run with the same options skips the images "
                    "already done.",
        formatter_class=_HelpFormatter)
    parser.add_argument("inputs", nargs="+", metavar="INPUT",
                        help="PNG or JPEG files, folders holding them, or glob patterns")
    parser.add_argument("--out", required=True, help="output folder")
    parser.add_argument("--shapes", type=int, default=16, help="number of paths per image")
    parser.add_argument("--iters", type=int, default=300, help="optimisation steps")
    parser.add_argument("--samples", type=int, default=2, help="strata per pixel in x and y")
    parser.add_argument("--size", type=int, default=64,
                        help="resample each image so that its longer side has this size")
    parser.add_argument("--seed", type=int, default=0, help="seed of every fit")
    parser.add_argument("--lr", type=float, default=None,
                        help="learning rate of the control points in pixels "
                             "(default: 1%% of the image size)")
    parser.add_argument("--scale", type=int, default=4,
                        help="the preview PNG is rendered this many times larger")
    parser.add_argument("--scheduler", default=None,
                        help="address of an existing Dask scheduler, e.g. tcp://host:8786 "
                             "(default: start a local cluster)")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes of the local cluster "
                             "(default: usable cores / --threads-per-fit)")
    parser.add_argument("--threads-per-fit", type=int, default=1,
                        help="renderer threads of each fit")
    parser.add_argument("--retries", type=int, default=2,
                        help="workers a task may take down before its image counts as failed")
    parser.add_argument("--no-resume", action="store_true",
                        help="fit every image again even when its outputs are up to date")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    from .batch import FitOptions, fit_many
    options = FitOptions(shapes=args.shapes, iters=args.iters, samples=args.samples,
                         size=args.size, seed=args.seed, lr=args.lr, scale=args.scale)
    try:
        options.validate()
        summary = fit_many(args.inputs, args.out, options, scheduler=args.scheduler,
                           workers=args.workers, threads_per_fit=args.threads_per_fit,
                           retries=args.retries, resume=not args.no_resume,
                           progress=not args.quiet)
    except (OSError, ValueError) as exc:
        print(f"pelmora-fit-batch: error: {exc}", file=sys.stderr)
        return 2
    print(summary)
    for row in summary.rows:
        if row["status"] != "ok":
            print(f"failed: {row['input']}: {row['error']}", file=sys.stderr)
    return 0 if summary.failed == 0 else 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(fit_main())
