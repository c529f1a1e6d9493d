"""pelmora-render against resvg on real SVG files from Debian's packages.

    .venv/bin/python bench/svg_corpus.py --install          # apt-get the packages, pip resvg-py
    .venv/bin/python bench/svg_corpus.py                    # compare, print the report
    .venv/bin/python bench/svg_corpus.py --select 300       # rewrite bench/svg_corpus.txt

The corpus (bench/svg_corpus.txt) is a fixed list of files from icon themes, flags and clip
art that other people drew. Each file is rendered by `pelmora-render` at 128 px wide over
white with its default exact pixel coverage (or `--coverage sampled --samples N`), and by resvg at 8 times that width, averaged down 8 x 8 (resvg
rounds its output size to whole pixels; at 8x the rounding costs at most 1/8 px). resvg
also scales by the output size over the document's size rounded to whole pixels, so each
document is given to it with its outermost <svg> made exactly 8 x 128 px wide (see
exact_size_document); librsvg, which scales exactly, agrees with that. resvg is asked for
96 dpi (resvg-py's default reads 1pt as 0). For every file below 30 dB librsvg and
Chromium render it too, so that a disagreement between the references shows (Chromium's
fonts also let resvg draw text, which pelmora does not). The score is the PSNR of the RGB
images over white. Each file is also scanned for the features it
uses, so the report can tell files that use only what pelmora draws from the others.

This is a measuring tool, not a test: it needs the Debian packages and resvg-py.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import os
import re
import statistics
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "svg_corpus.txt")
CAUSES = os.path.join(HERE, "svg_corpus_causes.txt")
PACKAGES = {
    "openclipart-svg": "/usr/share/openclipart/svg",
    "iso-flags-svg": "/usr/share/iso-flags-svg",
    "faba-icon-theme": "/usr/share/icons/Faba",
    "breeze-icon-theme": "/usr/share/icons/breeze",
    "adwaita-icon-theme": "/usr/share/icons/Adwaita",
}
SHARE = {"openclipart-svg": 0.4, "iso-flags-svg": 0.2, "faba-icon-theme": 0.15,
         "breeze-icon-theme": 0.15, "adwaita-icon-theme": 0.1}
WIDTH = 128
OVERSAMPLE = 8

# Features a drawing may use that the importer drops or changes, by what to look for.
UNSUPPORTED = {
    "text": lambda t, a: t in ("text", "tspan", "textPath"),
    "image": lambda t, a: t == "image",
    "pattern": lambda t, a: t == "pattern",
    "mask": lambda t, a: t == "mask" or "mask" in a,
    "filter": lambda t, a: t == "filter" or "filter" in a,
    "marker": lambda t, a: t == "marker" or any(k.startswith("marker") for k in a),
    "clip path": lambda t, a: t == "clipPath" or "clip-path" in a,
    "stroke join": lambda t, a: a.get("stroke-linejoin", "miter") != "round"
    and _strokes(a),
    "stroke cap": lambda t, a: a.get("stroke-linecap", "butt") != "round" and _strokes(a),
    "dashes": lambda t, a: a.get("stroke-dasharray", "none") not in ("none", ""),
    "focal point": lambda t, a: t == "radialGradient" and ("fx" in a or "fy" in a),
    "spread method": lambda t, a: a.get("spreadMethod", "pad") != "pad",
    "group opacity": lambda t, a: t in ("g", "svg") and _opacity(a) < 1.0,
    # (fill and stroke as written on the element itself; the scan does not inherit them)
    "element opacity": lambda t, a: t in _SHAPE_TAGS and _opacity(a) < 1.0 and _strokes(a)
    and a.get("fill", "black") not in ("none", ""),
}
_SHAPE_TAGS = ("path", "rect", "circle", "ellipse", "line", "polyline", "polygon")


def _opacity(a) -> float:
    try:
        return float(a.get("opacity", "1"))
    except ValueError:
        return 1.0


def _strokes(a) -> bool:
    return a.get("stroke", "none") not in ("none", "")


def _local(tag) -> str:
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def features(path: str) -> set:
    """Unsupported features used by the file (attributes and `style` properties), or
    {"unreadable XML"}."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError):
        return {"unreadable XML"}
    found = set()
    for e in root.iter():
        attrs = {_local(k): v for k, v in e.attrib.items()}
        for item in attrs.get("style", "").split(";"):
            if ":" in item:
                k, v = item.split(":", 1)
                attrs[k.strip()] = v.strip()
        tag = _local(e.tag)
        for name, test in UNSUPPORTED.items():
            if name not in found and test(tag, attrs):
                found.add(name)
    return found


def select(count: int) -> list:
    """A fixed, spread-out sample of each package's SVG files (links and tiny files left out)."""
    chosen = []
    for package, folder in PACKAGES.items():
        files = []
        for base, _, names in os.walk(folder):
            for n in names:
                p = os.path.join(base, n)
                if n.endswith(".svg") and not os.path.islink(p) and os.path.getsize(p) > 200:
                    files.append(p)
        # Order by a hash of the path so the sample covers every sub-folder evenly.
        files.sort(key=lambda p: hashlib.sha256(p.encode()).hexdigest())
        chosen += [(package, p) for p in files[:round(count * SHARE[package])]]
    return chosen


_ROOT = re.compile(rb"<svg\b[^>]*>")
_PX = {"": 1.0, "px": 1.0, "pt": 4 / 3, "pc": 16.0, "mm": 96 / 25.4, "cm": 96 / 2.54,
       "in": 96.0}


def _root_attr(tag: bytes, name: bytes):
    m = re.search(rb"\s" + name + rb"\s*=\s*([\"'])(.*?)\1", tag, re.S)
    return None if m is None else m.group(2).decode("utf-8", "replace")


def _px(text):
    m = re.fullmatch(r"\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([a-z]*)\s*", text or "")
    return float(m.group(1)) * _PX[m.group(2)] if m and m.group(2) in _PX else None


def exact_size_document(data: bytes, width: int):
    """The document with its outermost <svg> made exactly `width` pixels wide (height to
    scale, viewBox kept or made from the old size), or None where its size cannot be
    read. resvg scales a document by the output size over its size rounded to whole
    pixels (a 164.675 px wide file drawn at 1024 px covers 1022); librsvg and browsers
    scale exactly. With a whole-pixel width the two agree."""
    m = _ROOT.search(data)
    if m is None:
        return None
    tag = m.group(0)
    box = _root_attr(tag, b"viewBox")
    try:
        box = [float(v) for v in re.split(r"[\s,]+", box.strip())] if box else None
    except ValueError:
        box = None
    if box is not None and (len(box) != 4 or box[2] <= 0 or box[3] <= 0):
        return None
    w, h = _px(_root_attr(tag, b"width")), _px(_root_attr(tag, b"height"))
    if box is not None:
        w = w if w is not None else (box[2] if h is None else h * box[2] / box[3])
        h = h if h is not None else w * box[3] / box[2]
    if not w or not h or w <= 0 or h <= 0:
        return None
    box = box or [0.0, 0.0, w, h]
    rest = re.sub(rb"\s(width|height|viewBox)\s*=\s*([\"']).*?\2", b"", tag[4:], flags=re.S)
    new = (b'<svg width="%d" height="%r" viewBox="%r %r %r %r"' % (width, h * width / w, *box)
           + rest)
    return data[:m.start()] + new + data[m.end():]


def render_reference(path: str):
    """resvg's image, or librsvg's (rsvg-convert) for the files resvg refuses; returns the
    image averaged down to WIDTH and the name of the renderer that made it."""
    import resvg_py
    try:
        with open(path, "rb") as f:
            exact = exact_size_document(f.read(), WIDTH * OVERSAMPLE)
        try:
            text = None if exact is None else exact.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        # resvg-py's default dpi of 0 makes every absolute length (1pt, 2mm) zero: a
        # stroke-width="1pt" draws nothing. CSS has 96 px to the inch.
        if text is None:
            png = bytes(resvg_py.svg_to_bytes(svg_path=path, width=WIDTH * OVERSAMPLE,
                                              background="#ffffff", dpi=96.0))
        else:
            png = bytes(resvg_py.svg_to_bytes(svg_string=text, width=WIDTH * OVERSAMPLE,
                                              background="#ffffff", dpi=96.0,
                                              resources_dir=os.path.dirname(path)))
        renderer = "resvg"
    except ValueError:
        return render_librsvg(path), "librsvg"
    return _average_down(png), renderer


def render_librsvg(path: str):
    """librsvg's image (rsvg-convert), averaged down to WIDTH: the third renderer, for
    files where pelmora and resvg disagree."""
    png = subprocess.run(["rsvg-convert", "-w", str(WIDTH * OVERSAMPLE), "-b", "white", path],
                         capture_output=True, check=True, timeout=120).stdout
    return _average_down(png)


def render_chromium(path: str):
    """Chromium's image (headless, the file as an <img> exactly WIDTH * OVERSAMPLE px wide
    over white), averaged down to WIDTH, or None without Chromium: the browser settles
    what resvg and librsvg read differently."""
    import shutil
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "page.html")
        with open(page, "w") as f:
            f.write('<html><body style="margin:0;background:white"><img src="file://%s" '
                    'style="width:%dpx;display:block"></body></html>'
                    % (os.path.abspath(path), WIDTH * OVERSAMPLE))
        shot = os.path.join(tmp, "shot.png")
        subprocess.run([exe, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--force-device-scale-factor=1", f"--user-data-dir={tmp}/profile",
                        f"--window-size={WIDTH * OVERSAMPLE},{4 * WIDTH * OVERSAMPLE}",
                        f"--screenshot={shot}", "file://" + page],
                       capture_output=True, check=True, timeout=120)
        with open(shot, "rb") as f:
            return _average_down(f.read())


def _average_down(png: bytes):
    from PIL import Image
    big = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"), dtype=np.float64) / 255
    h = big.shape[0] // OVERSAMPLE
    big = big[:h * OVERSAMPLE, :WIDTH * OVERSAMPLE]
    return big.reshape(h, OVERSAMPLE, WIDTH, OVERSAMPLE, 3).mean(axis=(1, 3))


def render_pelmora(path: str, out: str, env, samples: int = 4, coverage: str = "exact") -> tuple:
    cmd = [os.path.join(os.path.dirname(sys.executable), "pelmora-render"), path, out,
           "--width", str(WIDTH), "--background", "white", "--coverage", coverage]
    if coverage == "sampled":
        cmd += ["--samples", str(samples)]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        return None, "timeout"
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or ["exit %d" % proc.returncode])[-1]
    from PIL import Image
    return np.asarray(Image.open(out).convert("RGB"), dtype=np.float64) / 255, proc.stderr


def psnr(a, b) -> float:
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    mse = float(np.mean((a[:h, :w] - b[:h, :w]) ** 2))
    return 99.0 if mse == 0 else min(99.0, 10 * np.log10(1.0 / mse))


def _save_png(image, path) -> None:
    from PIL import Image
    Image.fromarray(np.round(np.clip(image, 0, 1) * 255).astype(np.uint8)).save(path)


def compare(entry, tmp, env, keep=None, samples=4, coverage="exact"):
    package, path = entry
    row = {"package": package, "path": path, "features": features(path)}
    try:
        reference, row["reference"] = render_reference(path)
    except Exception as exc:  # neither reference renders it: not counted
        row["status"] = f"reference: {exc}"
        return row
    stem = hashlib.sha256(path.encode()).hexdigest()[:16]
    out = os.path.join(keep or tmp, stem + ".png")
    image, log = render_pelmora(path, out, env, samples, coverage)
    if keep:
        _save_png(reference, os.path.join(keep, stem + "-reference.png"))
        row["image"] = out
    if image is None:
        row.update(status="error", error=log)
        return row
    row.update(status="ok", psnr=psnr(image, reference),
               warnings=len([l for l in log.splitlines() if "warning" in l.lower()]))
    if row["psnr"] < 30 and row["reference"] == "resvg":
        # A dispute between the references shows as a high score against librsvg.
        for name, render in (("librsvg", render_librsvg), ("chromium", render_chromium)):
            try:
                third = render(path)
            except (subprocess.SubprocessError, OSError, ValueError):
                third = None
            if third is not None:
                row[name + "_psnr"] = psnr(image, third)
                if name == "chromium":
                    row["resvg_chromium_psnr"] = psnr(reference, third)
    return row


def read_causes() -> dict:
    """path -> why it stays below 30 dB, as found by looking at the images (the file's
    lines are "path<TAB>cause"; a cause names the feature or the disputed reading)."""
    if not os.path.exists(CAUSES):
        return {}
    with open(CAUSES) as f:
        return dict(l.rstrip("\n").split("\t", 1) for l in f
                    if l.strip() and not l.startswith("#"))


def report(rows) -> None:
    rendered = [r for r in rows if not r["status"].startswith("reference")]
    errors = [r for r in rendered if r["status"] != "ok"]
    by_librsvg = sum(r.get("reference") == "librsvg" for r in rendered)
    print(f"files {len(rows)}, rendered by a reference {len(rendered)} (resvg "
          f"{len(rendered) - by_librsvg}, librsvg where resvg refused {by_librsvg}), "
          f"pelmora error exits {len(errors)}")

    def line(label, subset):
        scores = [r.get("psnr", 0.0) for r in subset]  # an error exit scores 0 dB
        if not scores:
            return
        good = sum(s >= 30 for s in scores)
        print(f"  {label:<32} n={len(scores):4d}  median {statistics.median(scores):6.1f} dB"
              f"  >=30 dB {100.0 * good / len(scores):5.1f}%")

    line("all", rendered)
    line("only supported features", [r for r in rendered if not r["features"]])
    line("resvg as reference", [r for r in rendered if r.get("reference") == "resvg"])
    for package in PACKAGES:
        line(package, [r for r in rendered if r["package"] == package])
    print("by feature (files using it):")
    for name in list(UNSUPPORTED) + ["unreadable XML"]:
        line(name, [r for r in rendered if name in r["features"]])
    for r in errors:
        print(f"  error: {r['path']}: {r['error']}")
    failing = sorted((r for r in rendered if r.get("psnr", 0.0) < 30),
                     key=lambda r: r.get("psnr", 0.0))
    causes = read_causes()
    by_cause: dict = {}
    for r in failing:
        by_cause.setdefault(causes.get(r["path"], "not yet explained"), []).append(r)
    print(f"below 30 dB ({len(failing)} files) by cause (bench/svg_corpus_causes.txt):")
    for cause, group in sorted(by_cause.items(), key=lambda kv: -len(kv[1])):
        print(f"  {len(group):3d}  {cause}")
    print("files below 30 dB: pelmora against resvg / librsvg / Chromium, resvg against "
          "Chromium (dB)")
    for r in failing:
        cells = [r.get(k) for k in ("psnr", "librsvg_psnr", "chromium_psnr",
                                    "resvg_chromium_psnr")]
        cells = " ".join("  -- " if c is None else f"{c:4.1f}" for c in cells)
        cause = causes.get(r["path"], "not yet explained").split(":")[0].split(" (")[0]
        print(f"  {cells}  {r['path']}  [{cause}]  {sorted(r['features'])}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--install", action="store_true",
                        help="install the Debian packages (as root), librsvg, Chromium and "
                             "resvg-py, then stop")
    parser.add_argument("--select", type=int, metavar="N",
                        help="write a new corpus list of about N files, then stop")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--limit", type=int, default=None, help="compare only the first N")
    parser.add_argument("--coverage", choices=("exact", "sampled"), default="exact",
                        help="pelmora-render's pixel coverage (its default, exact areas, is the "
                             "score; sampled shows the point-sampling renderer)")
    parser.add_argument("--samples", type=int, default=4,
                        help="with --coverage sampled: strata per pixel in x and y "
                             "(more tells sampling noise from faults)")
    parser.add_argument("--match", metavar="TEXT", help="compare only files whose path has TEXT")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep both images of every file in DIR (pelmora's as <hash>.png, "
                             "the reference's as <hash>-reference.png)")
    parser.add_argument("--rows", metavar="FILE.json", help="write the per-file rows as JSON")
    parser.add_argument("--feature", action="append", default=[], metavar="NAME",
                        help="compare only the files using this feature (of the report's "
                             "\"by feature\" rows; repeatable: files using any of them)")
    args = parser.parse_args()
    if args.install:
        subprocess.check_call(["apt-get", "install", "-y", "-q", *PACKAGES, "librsvg2-bin",
                               "chromium"])
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "resvg-py"])
        return 0
    if args.select:
        with open(CORPUS, "w") as f:
            f.write("# package\tpath (written by bench/svg_corpus.py --select)\n")
            for package, path in select(args.select):
                f.write(f"{package}\t{path}\n")
        return 0
    with open(CORPUS) as f:
        entries = [tuple(l.rstrip("\n").split("\t")) for l in f if not l.startswith("#")]
    missing = [p for _, p in entries if not os.path.exists(p)]
    if missing:
        print(f"{len(missing)} corpus files are missing: run with --install", file=sys.stderr)
        return 1
    entries = [e for e in entries if args.match is None or args.match in e[1]]
    if args.feature:
        entries = [e for e in entries if features(e[1]) & set(args.feature)]
    entries = entries[:args.limit] if args.limit else entries
    env = dict(os.environ, PELMORA_NUM_THREADS="1")
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(args.jobs) as pool:
        rows = list(pool.map(lambda e: compare(e, tmp, env, args.keep, args.samples, args.coverage),
                                 entries))
    report(rows)
    if args.rows:
        import json
        with open(args.rows, "w") as f:
            json.dump([dict(r, features=sorted(r["features"])) for r in rows], f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
