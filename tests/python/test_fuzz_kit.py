"""A short fixed-seed campaign of the pelmorakit fuzz driver (tests/fuzz/fuzz_kit.py):
random scenes with one hostile change each through render, render_grad, SVG export and
SVG import. Longer campaigns: python tests/fuzz/fuzz_kit.py --seed S --count N."""

import os
import subprocess
import sys

DRIVER = os.path.join(os.path.dirname(__file__), "..", "fuzz", "fuzz_kit.py")


def test_fixed_seed_campaign_finds_nothing():
    run = subprocess.run([sys.executable, DRIVER, "--seed", "11", "--count", "600", "--timeout", "60"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    assert run.returncode == 0, run.stdout
