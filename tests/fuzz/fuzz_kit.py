"""Fuzz driver for pelmorakit: random scenes, one hostile change each, then render,
render_grad, SVG export and SVG import.

    python tests/fuzz/fuzz_kit.py [--seed S] [--begin B] [--count N] [--stop] [--timeout SECONDS]
    python tests/fuzz/fuzz_kit.py [--seed S] --case I      describe and run case I alone

Case I of seed S is rebuilt from (S, I) alone. A ValueError is a correct answer to any
input; a finding is another exception type, a non-finite image or derivative, an exported
SVG that is not well-formed or carries markup of its own, or a case that crashes the
interpreter or runs past the timeout. Cases run in a worker process watched by this one:
when the worker dies, the case it was running is reported and a new worker carries on
with the next case. The exit status is 0 when nothing was found.
"""

from __future__ import annotations

import argparse
import faulthandler
import io
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import traceback
import warnings
import xml.etree.ElementTree as ET

# Memory a worker may take; a case that wants more fails as MemoryError (a finding:
# sizes must be refused before any work) instead of starving the machine.
MEMORY_LIMIT = 4 << 30


class Hostile:
    """Values a careless or hostile caller might put anywhere."""
    SCALARS = [None, "abc", "", b"x", {}, {"a": 1}, [], [[]], object(), 1 + 2j, True, -1, 0, 0.0,
               2**31, 2**63, 2**70, -2**70, 1.5, float("nan"), float("inf"), -float("inf"),
               1e38, -3e38, 3.4e38, 1e-45, 1e-30]
    KINDS = [[1.5, 0], [-4294967295], [2**70], [3], [-1], ["a"], [[0, 0]], [0, 0, 0, 0, 0, 0, 0, 0]]
    MATRICES = [[[8192, 8191, 0], [8193, 8192, 0], [0, 0, 1]], [[0] * 3] * 3, [[1, 0], [0, 1]],
                [[float("nan"), 0, 0], [0, 1, 0], [0, 0, 1]], [[1e30, 0, 0], [0, 1e30, 0], [0, 0, 1]],
                [[1e-30, 0, 0], [0, 1e-30, 0], [0, 0, 1]], [[1, 0, 0], [0, 1, 0], [1, 1, 0]]]
    STRINGS = ["x", "evenodd ", '"><script>alert(1)</script>', "nonzero\" onload=\"x", "<", "&"]


def random_scene(rng: random.Random):
    import numpy as np
    import pelmorakit as pk

    w, h = rng.randint(4, 48), rng.randint(4, 48)
    scene = pk.Scene(w, h)

    def xy():
        return (rng.uniform(-0.2, 1.2) * w, rng.uniform(-0.2, 1.2) * h)

    def color():
        return tuple(rng.random() for _ in range(4))

    def paint():
        kind = rng.randrange(4)
        if kind == 0:
            return None
        if kind == 1:
            return color() if rng.random() < 0.5 else pk.Constant(color())
        n = rng.randint(1, 4)
        offsets = sorted(rng.sample(range(100), n))
        offsets = [o / 100 for o in offsets]
        colors = [color() for _ in range(n)]
        if kind == 2:
            return pk.LinearGradient(xy(), xy(), offsets, colors)
        return pk.RadialGradient(xy(), (rng.uniform(1, w), rng.uniform(1, h)), offsets, colors)

    for _ in range(rng.randint(1, 4)):
        stroke = 0.0 if rng.random() < 0.5 else rng.uniform(0.1, 4)
        kind = rng.randrange(4)
        if kind == 0:
            shape = pk.Circle(rng.uniform(0.5, w / 2), xy(), stroke_width=stroke)
        elif kind == 1:
            shape = pk.Ellipse((rng.uniform(0.5, w / 2), rng.uniform(0.5, h / 2)), xy(), stroke_width=stroke)
        elif kind == 2:
            (x0, y0), (x1, y1) = xy(), xy()
            shape = pk.Rect((min(x0, x1), min(y0, y1)), (max(x0, x1) + 1, max(y0, y1) + 1), stroke_width=stroke)
        else:
            kinds = [rng.randrange(3) for _ in range(rng.randint(1, 5))]
            closed = rng.random() < 0.6
            n = sum(1 + k for k in kinds) + (0 if closed else 1)
            points = np.array([xy() for _ in range(n)], float)
            thickness = np.array([rng.uniform(0.1, 3) for _ in range(n)]) if rng.random() < 0.2 else None
            shape = pk.Path(points, kinds, thickness=thickness, is_closed=closed, stroke_width=stroke)
        fill, stroke_paint = paint(), paint()
        if fill is None and stroke_paint is None:
            fill = color()
        transform = None
        if rng.random() < 0.4:
            a, s = rng.uniform(0, 6.3), rng.uniform(0.5, 2)
            transform = [[s * math.cos(a), -s * math.sin(a), rng.uniform(-5, 5)],
                         [s * math.sin(a), s * math.cos(a), rng.uniform(-5, 5)], [0, 0, 1]]
        scene.add(shape, fill=fill, stroke=stroke_paint,
                  fill_rule=rng.choice(["nonzero", "evenodd"]), transform=transform)
    # Clips name earlier groups (chains, no cycles); a clip group may lose its paints.
    for g in range(1, len(scene.groups)):
        if rng.random() < 0.25:
            c = rng.randrange(g)
            scene.groups[g].clip = c
            if rng.random() < 0.5:
                scene.groups[c].fill = scene.groups[c].stroke = None
    return scene


def render_arguments(rng: random.Random, scene):
    args = dict(width=rng.randint(1, 24), height=rng.randint(1, 24), samples=rng.randint(1, 2),
                seed=rng.randrange(2**32), prefiltered=rng.random() < 0.3)
    if rng.random() < 0.3:
        args["background"] = rng.choice(["white", (0.2, 0.3, 0.4), (1, 1, 1, 0.5)])
    if rng.random() < 0.3:
        import pelmorakit as pk
        args["filter"] = pk.Filter(rng.choice(["box", "tent", "parabolic", "hann"]), rng.uniform(0.5, 2))
    if rng.random() < 0.15:
        args["eval_positions"] = [[rng.uniform(0, args["width"]), rng.uniform(0, args["height"])]
                                  for _ in range(rng.randint(1, 5))]
    elif rng.random() < 0.2:
        # Exact coverage takes the default box filter and no prefiltering.
        args.update(coverage="exact", prefiltered=False)
        args.pop("filter", None)
    return args


def mutate(rng: random.Random, scene, args, log):
    """Replaces one value of the scene or the render arguments by a hostile one."""
    import numpy as np
    import pelmorakit as pk

    def hostile(extra=()):
        return rng.choice(Hostile.SCALARS + list(extra))

    target = rng.randrange(9)
    if target == 0:  # a shape field
        i = rng.randrange(len(scene.shapes))
        shape = scene.shapes[i]
        names = [f for f in ("radius", "center", "p_min", "p_max", "points", "num_control_points", "thickness",
                             "stroke_width", "is_closed") if hasattr(shape, f)]
        name = rng.choice(names)
        extra = []
        if name == "num_control_points":
            extra = Hostile.KINDS
        elif name == "points":
            extra = [np.zeros((0, 2)), np.zeros((3, 3)), np.full((4, 2), 3e38), np.array([[1, 1], [1, 1]]),
                     np.array([[0, 0], [0, 0], [0, 0], [0, 0]]), np.ones((5, 2)) * 1e20]
        elif name in ("center", "p_min", "p_max", "radius"):
            extra = [(0, 0), (-3e38, 3e38), (1, 2, 3), (float("nan"), 0), (-5, -5), [1]]
        value = hostile(extra)
        log(f"shape {i} ({type(shape).__name__}).{name} = {value!r}")
        setattr(shape, name, value)
    elif target == 1:  # a group field
        g = rng.randrange(len(scene.groups))
        group = scene.groups[g]
        name = rng.choice(["shape_ids", "fill", "stroke", "fill_rule", "transform", "clip"])
        extra = {"shape_ids": [[object()], [99], [-1], [1.5], [2**40], []],
                 "clip": [g, len(scene.groups), -1, 1.5, "0", True, 2**40, (g + 1) % len(scene.groups)],
                 "fill_rule": Hostile.STRINGS, "transform": Hostile.MATRICES,
                 "fill": [{"r": 1}, 1 + 2j, (1, 2), (1, 0, 0, 1, 1), ("a", 0, 0)],
                 "stroke": [{"r": 1}, 1 + 2j, (3e38, 0, 0, 1)]}[name]
        value = hostile(extra)
        log(f"group {g}.{name} = {value!r}")
        setattr(group, name, value)
    elif target == 2:  # a gradient field
        gradients = [grp.fill for grp in scene.groups if isinstance(grp.fill, (pk.LinearGradient, pk.RadialGradient))]
        if not gradients:
            return mutate(rng, scene, args, log)
        gradient = rng.choice(gradients)
        name = rng.choice([f for f in ("begin", "end", "center", "radius", "offsets", "colors") if hasattr(gradient, f)])
        extra = [[0.5, 0.5], [1, 0], [], [[1, 1, 1]], [[0, 0, 0, 1]] * 9, (0, 0), (-1, -1), (1e38, 1e38)]
        value = hostile(extra)
        log(f"gradient.{name} = {value!r}")
        setattr(gradient, name, value)
    elif target == 3:  # the canvas
        name = rng.choice(["canvas_width", "canvas_height"])
        value = hostile([2**31, 46341, 1 << 20, -5])
        log(f"scene.{name} = {value!r}")
        setattr(scene, name, value)
    elif target == 4:  # the shape and group lists
        choice = rng.randrange(4)
        if choice == 0:
            scene.shapes.append(hostile())
            log("a hostile shape appended")
        elif choice == 1:
            scene.groups.append(pk.ShapeGroup([len(scene.shapes) + 3]))
            log("a group of a missing shape appended")
        elif choice == 2:
            scene.groups.clear()
            log("groups cleared")
        else:
            scene.shapes.append(pk.Path(np.array([[1.0, 1.0], [1.0, 1.0]]), [0], is_closed=False))
            scene.add(scene.shapes[-1], fill=(0, 0, 0, 1))
            log("a zero-length path appended")
    elif target in (5, 6):  # a render argument
        name = rng.choice(["width", "height", "samples", "seed", "background", "filter", "eval_positions",
                           "prefiltered"])
        extra = {"filter": [pk.Filter("box", 0), pk.Filter("box", 1e38), pk.Filter("tent", 1e-30),
                            pk.Filter("nope", 0.5), pk.Filter("box", float("nan")), pk.Filter("box", -1)],
                 "background": ["nocolor", (1, 2), np.zeros((2, 2, 4)), (3e38, 0, 0, 1)],
                 "eval_positions": [[[1e20, 1e20]], [[0, 0, 0]], [], [[float("nan"), 0]]],
                 "width": [2**31, 23200, 0, -1], "height": [2**31, 23200, 0, -1],
                 "samples": [2**31, 0, 2**16]}.get(name, [])
        value = hostile(extra)
        log(f"render argument {name} = {value!r}")
        args[name] = value
    else:
        log("no change")


def svg_mutation(rng: random.Random, text: str, log) -> str:
    """A hostile variant of an SVG document."""
    choice = rng.randrange(8)
    if choice == 0:
        cut = rng.randrange(len(text) + 1)
        log(f"svg truncated at {cut}")
        return text[:cut]
    if choice == 1:
        log("svg of binary bytes")
        return "\x89PNG\r\n\x1a\n\x00\x00"
    if choice == 2:
        depth = rng.randint(2, 30)
        log(f"svg of {depth} doubling <use> levels")
        defs = ['<path id="u0" d="M0 0 L10 0 L10 10 Z"/>']
        for i in range(1, depth):
            defs.append(f'<g id="u{i}"><use href="#u{i - 1}"/><use href="#u{i - 1}" x="1"/></g>')
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><defs>' + "".join(defs) +
                f'</defs><use href="#u{depth - 1}"/></svg>')
    if choice == 3:
        log("svg <use> referencing itself")
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">'
                '<g id="a"><use href="#a"/></g></svg>')
    if choice == 4:
        depth = rng.choice([50, 1000, 3000])
        log(f"svg of {depth} nested groups")
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">' + "<g>" * depth +
                '<rect width="5" height="5"/>' + "</g>" * depth + "</svg>")
    if choice == 5:
        attribute = rng.choice(['transform="matrix(nan 0 0 1 0 0)"', 'transform="scale(0)"', 'width="1e12"',
                                'transform="matrix(1 2 3)"', 'fill="url(#missing)"', 'stroke-width="-1"',
                                'opacity="nan"', 'd="M 0 0 L"'])
        log(f"svg element with {attribute}")
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">'
                f'<rect x="1" y="1" width="5" height="5" {attribute}/><circle cx="9" cy="9" r="3"/></svg>')
    if choice == 6:
        log("svg with a zero-length line only")
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">'
                '<line x1="3" y1="3" x2="3" y2="3" stroke="black"/></svg>')
    log("svg unchanged")
    return text


class Finding(Exception):
    pass


def check_finite(name, value):
    import numpy as np
    if value is None:
        return
    a = np.asarray(value, dtype=np.float64)
    if not np.all(np.isfinite(a)):
        raise Finding(f"{name} holds non-finite values without an error")


def check_svg_text(text: str):
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        raise Finding(f"to_svg wrote a document that is not well-formed XML: {e}")
    for element in root.iter():
        tag = element.tag.split("}")[-1]
        if tag in ("script", "foreignObject") or any(k.startswith("on") for k in element.attrib):
            raise Finding(f"to_svg wrote a <{tag}> element or an event attribute: markup was injected")


ACCEPTED, REFUSED = "accepted", "refused with ValueError"


def run_case(seed: int, index: int, verbose: bool = False) -> str:
    """Returns ACCEPTED, REFUSED or a description of a finding."""
    import numpy as np
    import pelmorakit as pk

    rng = random.Random(f"{seed}:{index}")
    notes = []

    def log(text):
        if verbose:
            notes.append(text)

    scene = random_scene(rng)
    args = render_arguments(rng, scene)
    if rng.random() < 0.8:
        mutate(rng, scene, args, log)
    operation = rng.choice(["render", "render", "render_grad", "render_grad", "svg_export", "svg_import"])
    log(f"operation {operation} with {args!r}")
    if verbose:
        print("\n".join(notes), flush=True)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if operation == "render":
                out = pk.render(scene, **args)
                check_finite("render output", out)
            elif operation == "render_grad":
                h, w = args.get("height"), args.get("width")
                try:
                    d_image = np.asarray(np.random.default_rng(index).uniform(-1, 1, (int(h), int(w), 4)), np.float32)
                except Exception:
                    d_image = np.zeros((1, 1, 4), np.float32)
                if "eval_positions" in args:
                    try:
                        n = len(args["eval_positions"])
                    except TypeError:
                        n = 1
                    grad = pk.render_grad(scene, **args, d_sdf=np.ones(n))
                else:
                    grad = pk.render_grad(scene, **args, d_image=d_image)
                for key, value in grad.items():
                    check_finite(f"derivative {key}", value)
            elif operation == "svg_export":
                check_svg_text(pk.to_svg(scene))
            else:
                try:
                    text = pk.to_svg(scene)
                except ValueError:
                    text = '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>'
                pk.render(pk.load_svg(svg_mutation(rng, text, log)), 8, 8, samples=1)
                if verbose:
                    print("\n".join(notes[-1:]), flush=True)
    except ValueError:
        return REFUSED
    except Finding as f:
        return str(f)
    except Exception as e:  # noqa: BLE001 - any other type is what we are looking for
        last = traceback.extract_tb(e.__traceback__)[-1]
        return (f"{operation} raised {type(e).__name__} instead of ValueError: {str(e)[:200]} "
                f"(at {os.path.basename(last.filename)}:{last.lineno})")
    return ACCEPTED


def worker(options) -> int:
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    sys.setrecursionlimit(10000)
    progress = open(options.progress, "r+b")
    counts = {ACCEPTED: 0, REFUSED: 0}

    def report_counts():
        print(f"COUNTS {counts[ACCEPTED]} {counts[REFUSED]}", flush=True)

    for index in range(options.begin, options.begin + options.count):
        progress.seek(0)
        progress.write(f"{index:020d}".encode())
        progress.flush()
        faulthandler.dump_traceback_later(options.timeout, exit=True)
        result = run_case(options.seed, index)
        faulthandler.cancel_dump_traceback_later()
        if result in counts:
            counts[result] += 1
            if index % 100 == 99:  # kept current for a worker that dies later
                report_counts()
        else:
            print(f"FINDING seed={options.seed} case={index}: {result}", flush=True)
            print(f"  reproduce: {sys.executable} {os.path.abspath(__file__)} --seed {options.seed} --case {index}",
                  flush=True)
            if options.stop:
                report_counts()
                return 3
    report_counts()
    progress.seek(0)
    progress.write(b"-" * 20)
    return 0


def campaign(options) -> int:
    end = options.begin + options.count
    next_case, findings, crashes, accepted, refused = options.begin, 0, 0, 0, 0
    with tempfile.NamedTemporaryFile(prefix="fuzz_kit_") as progress:
        while next_case < end:
            progress.seek(0)
            progress.write(b"-" * 20)
            progress.flush()
            command = [sys.executable, os.path.abspath(__file__), "--worker", "--progress", progress.name,
                       "--seed", str(options.seed), "--begin", str(next_case), "--count", str(end - next_case),
                       "--timeout", str(options.timeout)] + (["--stop"] if options.stop else [])
            run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            counts = [line.split() for line in run.stdout.splitlines() if line.startswith("COUNTS ")]
            if counts:
                accepted, refused = accepted + int(counts[-1][1]), refused + int(counts[-1][2])
            sys.stdout.write("".join(line + "\n" for line in run.stdout.splitlines() if not line.startswith("COUNTS ")))
            findings += run.stdout.count("FINDING")
            if run.returncode in (0, 3):
                break
            with open(progress.name, "rb") as f:
                current = f.read(20).decode(errors="replace")
            if not current.isdigit():
                print(f"FINDING seed={options.seed}: the worker ended with status {run.returncode} between cases:"
                      f"\n{run.stderr[-2000:]}")
                findings += 1
                break
            crashes += 1
            findings += 1
            index = int(current)
            reason = "ran past the timeout" if "Timeout" in run.stderr else f"ended with status {run.returncode}"
            print(f"FINDING seed={options.seed} case={index}: the process {reason}: "
                  f"{run.stderr.strip().splitlines()[-1][:300] if run.stderr.strip() else ''}")
            print(f"  reproduce: {sys.executable} {os.path.abspath(__file__)} --seed {options.seed} --case {index}")
            sys.stdout.flush()
            if options.stop:
                break
            next_case = index + 1
    print(f"fuzz_kit: seed {options.seed}, cases {options.begin}..{end - 1}: {accepted} accepted, {refused} refused, "
          f"{findings} findings ({crashes} crashes)")
    return 0 if findings == 0 else 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--begin", type=int, default=0)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--case", type=int)
    parser.add_argument("--stop", action="store_true")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--progress", help=argparse.SUPPRESS)
    options = parser.parse_args(argv)
    if options.case is not None:
        result = run_case(options.seed, options.case, verbose=True)
        found = result not in (ACCEPTED, REFUSED)
        print(f"FINDING: {result}" if found else result)
        return 1 if found else 0
    return worker(options) if options.worker else campaign(options)


if __name__ == "__main__":
    sys.exit(main())
