"""The module refuses to load into an interpreter other than CPython 3.10.

The built extension is copied under a name that another interpreter will load
(a plain ``pelmora.so``) and imported there in a subprocess; it must fail with the
ImportError that names both versions, before touching any interpreter state.
"""
import glob
import json
import os
import shutil
import subprocess

import pytest

import pelmora

EXPECTED = ("Python version mismatch: module was compiled for Python 3.10, "
            "but the interpreter version is incompatible: {}.")

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
try:
    import pelmora
except ImportError as error:
    print(json.dumps({"message": str(error), "version": sys.version}))
else:
    print(json.dumps({"message": None, "version": sys.version}))
"""


def other_interpreters():
    """CPython 3.11 and 3.12 executables on this machine: both still resolve every
    symbol the 3.10 module links against, so the import reaches the module's own check."""
    roots = [os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))]
    pyenv = shutil.which("pyenv")
    if pyenv:
        roots.append(subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip())
    found = {}
    for minor in ("3.11", "3.12"):
        candidates = []
        for root in roots:
            candidates += sorted(glob.glob(os.path.join(root, "versions", minor + ".*", "bin", "python" + minor)))
        candidates.append(shutil.which("python" + minor))
        for candidate in candidates:
            # pyenv shims answer for every version name, installed or not.
            if candidate and os.access(candidate, os.X_OK) and "shims" not in candidate.split(os.sep):
                found[minor] = candidate
                break
    return found


INTERPRETERS = other_interpreters()


@pytest.mark.skipif(not INTERPRETERS, reason="no CPython 3.11 or 3.12 interpreter found")
@pytest.mark.parametrize("minor", sorted(INTERPRETERS))
def test_other_interpreter_gets_version_mismatch(minor, tmp_path):
    shutil.copy(pelmora.__file__, tmp_path / "pelmora.so")
    result = subprocess.run([INTERPRETERS[minor], "-c", CHILD, str(tmp_path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["version"].startswith(minor)
    assert report["message"] == EXPECTED.format(report["version"])

