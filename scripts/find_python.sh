# Sourced by the other scripts: sets PY to a Python 3.10 interpreter.
# Order: an explicit PYTHON=..., then python3.10 on PATH, then pyenv's 3.10.
find_python310() {
    local candidate
    if [ -n "${PYTHON:-}" ]; then
        candidate="$PYTHON"
    elif command -v python3.10 >/dev/null 2>&1 && python3.10 -c '' >/dev/null 2>&1; then
        candidate=$(command -v python3.10)
    elif command -v pyenv >/dev/null 2>&1; then
        candidate=$(ls -d "$(pyenv root)"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n 1)
    elif [ -d "$HOME/.pyenv/versions" ]; then
        candidate=$(ls -d "$HOME"/.pyenv/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n 1)
    fi
    if [ -z "${candidate:-}" ] || ! "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' >/dev/null 2>&1; then
        echo "error: no Python 3.10 found. Set PYTHON=/path/to/python3.10, put python3.10 on PATH, or install it with pyenv." >&2
        return 1
    fi
    PY="$candidate"
}
