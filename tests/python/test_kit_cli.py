"""pelmora-render and pelmora-fit on bad arguments, bad inputs and unwritable outputs:
one "error:" line, exit status 2 for usage and 1 for failures, before any work."""

import importlib
import os
import struct
import zlib

import pytest

import pelmorakit as pk
from pelmorakit.cli import bundled_target, fit_main, render_main

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
SHAPES = os.path.join(EXAMPLES, "shapes.svg")


def png_bomb(path, side):
    """A valid PNG header declaring a side x side 1-bit image, with a tiny body."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(bytes(side // 8 + 1), 9))
                     + chunk(b"IEND", b""))
    return path


@pytest.fixture
def files(tmp_path):
    (tmp_path / "text.svg").write_text("this is not SVG")
    (tmp_path / "nan.svg").write_text(
        '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">'
        '<rect width="5" height="5" transform="matrix(nan 0 0 1 0 0)"/></svg>')
    (tmp_path / "huge.svg").write_text(
        '<svg xmlns="http://www.w3.org/2000/svg" width="100000" height="10"><rect/></svg>')
    png_bomb(tmp_path / "bomb.png", 23200)
    png_bomb(tmp_path / "big.png", 10000)  # under Pillow's hard limit, over ours
    (tmp_path / "dir.png").mkdir()
    return tmp_path


def run(main, argv, capsys):
    try:
        status = main([str(a) for a in argv])
    except SystemExit as exc:
        status = exc.code
    out, err = capsys.readouterr()
    return status, err


RENDER_CASES = {
    # usage: argparse style, exit 2
    "width too large": (["{SHAPES}", "out.png", "--width", "100000"], 2, "--width"),
    "radius nan": (["{SHAPES}", "out.png", "--radius", "nan"], 2, "--radius"),
    "radius zero": (["{SHAPES}", "out.png", "--radius", "0"], 2, "--radius"),
    "samples zero": (["{SHAPES}", "out.png", "--samples", "0"], 2, "--samples"),
    "negative seed": (["{SHAPES}", "out.png", "--seed", "-1"], 2, "--seed"),
    "unknown background": (["{SHAPES}", "out.png", "--background", "nocolour"], 2,
                           "--background"),
    "exact with a tent filter": (["{SHAPES}", "out.png", "--coverage", "exact", "--filter",
                                  "tent"], 2, "--coverage"),
    "exact prefiltered": (["{SHAPES}", "out.png", "--coverage", "exact", "--prefiltered"], 2,
                          "--coverage"),
    # failures: exit 1
    "missing input": (["{tmp}/missing.svg", "out.png"], 1, "No such file"),
    "non-SVG input": (["{tmp}/text.svg", "out.png"], 1, "well-formed"),
    "PNG as input": (["{tmp}/bomb.png", "out.png"], 1, "PNG image"),
    "broken transform": (["{tmp}/nan.svg", "out.png"], 1, "transform"),
    "canvas too large": (["{tmp}/huge.svg", "out.png"], 1, "--width"),
    "output directory missing": (["{SHAPES}", "{tmp}/no/out.png"], 1, "cannot write"),
    "output is a directory": (["{SHAPES}", "{tmp}/dir.png"], 1, "directory"),
    "PDF output": (["{SHAPES}", "out.pdf"], 1, "PDF output is not supported"),
    "output format unknown": (["{SHAPES}", "out.jpg"], 1, ".png or .svg"),
    "output without extension": (["{SHAPES}", "out"], 1, ".png or .svg"),
}

FIT_CASES = {
    "lr nan": (["--lr", "nan"], 2, "--lr"),
    "lr negative": (["--lr", "-1"], 2, "--lr"),
    "lr infinite": (["--lr", "inf"], 2, "--lr"),
    "more shapes than layers": (["--shapes", "300"], 2, "--shapes"),
    "size 100000": (["--size", "100000"], 2, "--size"),
    "result PNG too large": (["--size", "4096", "--scale", "4"], 2, "--scale"),
    "samples overflow": (["--size", "4096", "--samples", "64"], 2, "--samples"),
    "decompression bomb": (["{tmp}/bomb.png", "{tmp}/fit.svg"], 1, "decompression bomb"),
    "large image": (["{tmp}/big.png", "{tmp}/fit.svg"], 1, "pixels"),
    "non-image target": (["{tmp}/text.svg", "{tmp}/fit.svg"], 1, "cannot read"),
    "unwritable output": (["{TARGET}", "{tmp}/no/fit.svg"], 1, "cannot write"),
    "unwritable png": (["{TARGET}", "{tmp}/fit.svg", "--png", "{tmp}/dir.png"], 1,
                       "directory"),
    "unwritable plot": (["{TARGET}", "{tmp}/fit.svg", "--plot", "{tmp}/no/plot.png"], 1,
                        "cannot write"),
}


@pytest.fixture
def no_work(monkeypatch):
    """Neither tool may load, render or fit anything before its arguments are checked
    (the error cases above fail before, or in, the reading of the input)."""
    def refuse(*args, **kwargs):
        raise AssertionError("work started before the arguments were checked")
    # (the package's own names render and fit are the functions, not the modules)
    monkeypatch.setattr(importlib.import_module("pelmorakit.render"), "render", refuse)
    monkeypatch.setattr(importlib.import_module("pelmorakit.fit"), "fit", refuse)


@pytest.mark.parametrize("tool,name", [("render", n) for n in sorted(RENDER_CASES)]
                         + [("fit", n) for n in sorted(FIT_CASES)])
def test_bad_invocation_is_one_error_line(tool, name, files, capsys, monkeypatch, no_work):
    main, cases, prog = ((render_main, RENDER_CASES, "pelmora-render") if tool == "render"
                         else (fit_main, FIT_CASES, "pelmora-fit"))
    argv, status, words = cases[name]
    monkeypatch.chdir(files)
    argv = [a.format(SHAPES=SHAPES, TARGET=bundled_target(), tmp=files) for a in argv]
    if tool == "fit":
        argv.append("--quiet")
    code, err = run(main, argv, capsys)
    assert code == status, err
    assert "Traceback" not in err
    errors = [line for line in err.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].startswith(f"{prog}: error: "), err
    assert words in errors[0]
    assert not (files / "out.png").exists() and not (files / "fit.svg").exists()


def test_render_reports_skipped_elements_as_warnings_and_draws_the_rest(tmp_path, capsys):
    doc = tmp_path / "skip.svg"
    doc.write_text('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">'
                   '<rect width="5" height="5" transform="skewX(90)"/>'
                   '<circle cx="5" cy="5" r="3" fill="red"/></svg>')
    code, err = run(render_main, [doc, tmp_path / "out.png"], capsys)
    assert code == 0
    assert err.startswith("pelmora-render: warning: ") and err.count("\n") == 1
    assert pk.load_png(tmp_path / "out.png")[5, 5, 1] < 0.1  # the red circle


def test_existing_output_is_not_truncated_by_the_write_check(tmp_path, capsys):
    out = tmp_path / "out.png"
    out.write_bytes(b"old")
    code, _ = run(render_main, [tmp_path / "missing.svg", out], capsys)
    assert code == 1 and out.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out.png"]  # and the scratch file is gone


@pytest.mark.parametrize("extra,exact", [([], True), (["--coverage", "exact"], True),
                                         (["--samples", "2"], False), (["--seed", "3"], False),
                                         (["--coverage", "sampled"], False)])
def test_render_coverage_is_exact_unless_sampling_is_asked_for(tmp_path, capsys, extra, exact):
    # A black square over white from x = 1.3 to 3.7: exact areas give the pixel at x = 1 the
    # grey of 0.7 coverage, point samples a multiple of 1/16 (or 1/4) away from it.
    doc = tmp_path / "square.svg"
    doc.write_text('<svg xmlns="http://www.w3.org/2000/svg" width="6" height="6">'
                   '<rect x="1.3" y="1" width="2.4" height="4"/></svg>')
    code, err = run(render_main, [doc, tmp_path / "out.png", *extra], capsys)
    assert code == 0, err
    grey = pk.load_png(tmp_path / "out.png")[2, 1, 0]
    assert (abs(grey - 0.3) < 1 / 255) == exact, grey
