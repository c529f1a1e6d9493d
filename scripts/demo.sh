#!/usr/bin/env bash
# The main job: builds and installs pelmora, fits shapes to the bundled target image and
# renders the bundled example drawings. Results go to out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/find_python.sh
find_python310
bash scripts/venv.sh
venv="$root/.venv/bin"
"$venv/python" -m pip install -q --no-build-isolation .
mkdir -p out
echo "== fitting shapes to examples/target.png"
"$venv/pelmora-fit" examples/target.png out/fit.svg
echo "== rendering the example drawings"
for svg in examples/*.svg; do
    name=$(basename "$svg" .svg)
    "$venv/pelmora-render" "$svg" "out/$name.png"
    echo "  out/$name.png"
done
