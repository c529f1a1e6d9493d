"""What the command-line renderer imports, and the PNG writer and colour parser that let
it leave Pillow out."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image, ImageColor

import pelmorakit as pk
from pelmorakit.image import parse_color, to_uint8

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
HEAVY = ("PIL", "matplotlib", "tqdm", "torch")

CHILD = r"""
import json, sys
{code}
print(json.dumps(sorted({{m.split(".")[0] for m in sys.modules}})))
"""


def imported_after(code):
    out = subprocess.run([sys.executable, "-c", CHILD.format(code=code)], check=True,
                         capture_output=True, text=True, env=dict(os.environ)).stdout
    return set(json.loads(out.strip().splitlines()[-1]))


@pytest.mark.parametrize("code, lazy", [
    ("import pelmorakit", HEAVY + ("svgelements",)),
    ("from pelmorakit.cli import render_main\n"
     f"assert render_main([{os.path.join(EXAMPLES, 'shapes.svg')!r}, sys.argv[0] + '.png', "
     "'--width', '16', '--samples', '1']) == 0", HEAVY),
])
def test_heavy_modules_are_imported_only_where_used(code, lazy, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    loaded = imported_after(code.replace("sys.argv[0]", repr(str(tmp_path / "out"))))
    assert not loaded & set(lazy), f"{sorted(loaded & set(lazy))} imported by {code!r}"


@pytest.mark.parametrize("channels", [None, 3, 4])
def test_png_writer_is_read_back_exactly_by_pillow(channels, tmp_path):
    shape = (5, 7) if channels is None else (5, 7, channels)
    image = np.random.default_rng(channels or 1).uniform(-0.1, 1.1, shape)
    pk.save_png(tmp_path / "a.png", image)
    with Image.open(tmp_path / "a.png") as im:
        assert im.mode == {None: "L", 3: "RGB", 4: "RGBA"}[channels]
        np.testing.assert_array_equal(np.asarray(im), to_uint8(image))


@pytest.mark.parametrize("text", ["white", " Navy ", "#ff8000", "#f80", "#ff800080",
                                  "rgb(10, 20, 30)", "hsl(120, 100%, 50%)"])
def test_colour_names_and_forms_match_pillow(text):
    want = ImageColor.getrgb(text.strip().lower())
    want = np.array(want + (255,) * (4 - len(want))) / 255.0
    np.testing.assert_allclose(parse_color(text), want, atol=0.5 / 255)


@pytest.mark.parametrize("text", ["notacolour", "#12", "12", ""])
def test_unknown_colours_are_refused(text):
    with pytest.raises(ValueError, match="unknown colour"):
        parse_color(text)
    assert parse_color("none") == (0.0, 0.0, 0.0, 0.0)
