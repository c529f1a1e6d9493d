"""The README's and docs/' Python blocks run as written.

Each document's ```python blocks run in order in one namespace (later blocks use what
earlier ones made), in a fresh folder that holds the repository's examples/, as a reader
who copies them into a session in the repository's top folder would run them."""

import os
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def python_blocks(path: Path):
    return BLOCK.findall(path.read_text(encoding="utf-8"))


def torch_available() -> bool:
    try:
        import torch  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            raise
        return False
    return True


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda p: p.name)
def test_python_blocks_run(path, tmp_path, monkeypatch):
    blocks = python_blocks(path)
    assert blocks, f"{path.name} has no python blocks"
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    for number, code in enumerate(blocks, 1):
        if "import torch" in code and not torch_available():
            pytest.skip("PyTorch is not installed (bash scripts/test.sh installs it)")
        exec(compile(code, f"{path.name}, python block {number}", "exec"), namespace)


def test_readme_torch_example_is_the_examples_file():
    example = (ROOT / "examples" / "fit_torch.py").read_text(encoding="utf-8")
    assert example in python_blocks(ROOT / "README.md")


def test_readme_keeps_exactly_two_setup_commands():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## The two commands", 1)[1].split("\n## ", 1)[0]
    commands = [line.strip() for line in section.splitlines() if line.startswith("    ")]
    assert commands == ["bash scripts/demo.sh", "bash scripts/test.sh"]
