#!/usr/bin/env bash
# Installs what is missing, builds the Release executable if it is stale and
# runs it with the given arguments. Without arguments it grades the bundled
# sample photograph into demo-output/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/install-deps.sh"

build=$root/build/release
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUARVANE_BUILD_TESTS=OFF -DQUARVANE_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target quarvane-desktop quarvane_resources >/dev/null

exe=$build/bin/quarvane-desktop
if (($# == 0)); then
  mkdir -p "$root/demo-output"
  exec "$exe" --export-still \
    --input "$root/resources/samples/coffee.png" \
    --output "$root/demo-output/coffee-stone.jpg" \
    --format jpeg --look quarvane-creative-pack-01-stone
fi
exec "$exe" "$@"
