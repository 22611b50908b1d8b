#!/usr/bin/env bash
# Whole-process comparison for a 24-megapixel still: a 6000×4000 JPEG graded
# with the "amberGlow" preset to a JPEG at quality 0.95, against
#   * decoding and re-encoding the same JPEG through our own still I/O with
#     no grading (bench/still_reencode_bench.cpp; the target is at most 4×
#     this), and
#   * darktable-cli exporting the same JPEG with its default processing.
# Each is run RUNS times (default 5); the medians of the wall time, the peak
# resident memory, the CPU seconds (user + system, all threads) and the minor
# page faults (from /usr/bin/time -v) are printed. CPU seconds and faults
# barely move with other load on the machine, wall time does.
#
# usage: bench/still_export_compare.sh [release build folder]
# (default build/release-bench, configured and built when needed)
# Environment: RUNS (default 5); OLD_EXE, an earlier build's
# quarvane-desktop, run by turns with this one for an old/new comparison;
# DARKTABLE=0 leaves darktable-cli out.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-5}
old_exe=${OLD_EXE:-}
darktable=${DARKTABLE:-1}

build=${1:-$root/build/release-bench}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVANE_SANITIZE=OFF \
    -DQUARVANE_BUILD_TESTS=OFF -DQUARVANE_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$build" --target quarvane-desktop quarvane_resources still_reencode_bench >/dev/null
exe=$build/bin/quarvane-desktop
reencode=$build/bin/still_reencode_bench
[[ -x $reencode ]] || reencode=$build/bench/still_reencode_bench

# darktable is only needed here, so it is installed here and nowhere else.
if ((darktable)) && ! command -v darktable-cli >/dev/null; then
  echo "installing darktable for the comparison…" >&2
  sudo_cmd=""
  if ((EUID != 0)); then sudo_cmd=sudo; fi
  $sudo_cmd apt-get install -y --no-install-recommends darktable >/dev/null
fi
command -v oiiotool >/dev/null || { echo "oiiotool (openimageio-tools) is needed to make the test image" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
input=$work/input-6000x4000.jpg
# The sample photograph enlarged, with a little noise so the encoder has
# real texture to work on.
oiiotool "$root/resources/samples/coffee.png" --resize 6000x4000 \
  --noise:type=gaussian:mean=0:stddev=0.02 -d uint8 --attrib Compression jpeg:95 -o "$input"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# sample NAME COMMAND… : runs it once, keeping its wall time, peak memory,
# CPU seconds and minor faults under $work/NAME.*.
sample() {
  local name=$1
  shift
  rm -f "$work"/out-*.jpg
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "$name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' \
    "$work/time.txt" >>"$work/$name.wall"
  awk -F': ' '/Maximum resident set size/ { printf "%.0f\n", $2 / 1024 }' "$work/time.txt" >>"$work/$name.mem"
  awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f\n", s }' "$work/time.txt" >>"$work/$name.cpu"
  awk -F': ' '/Minor/ { print $2 }' "$work/time.txt" >>"$work/$name.faults"
}

# report NAME : prints the medians of its samples.
report() {
  local name=$1 t m c f
  t=$(median <"$work/$name.wall")
  m=$(median <"$work/$name.mem")
  c=$(median <"$work/$name.cpu")
  f=$(median <"$work/$name.faults")
  printf '%-28s median %7.2f s   peak memory %6s MB   cpu %6.2f s   minor faults %7s   (runs: %s)\n' \
    "$name" "$t" "$m" "$c" "$f" "$(tr '\n' ' ' <"$work/$name.wall")"
  echo "$t" >"$work/$name.median"
}

dtconf=$work/darktable-config
mkdir -p "$dtconf"

# The commands take turns, run after run, so that a change in the machine's
# load touches them all alike.
for ((i = 0; i < runs; i++)); do
  sample quarvane-amberGlow "$exe" --export-still --input "$input" --output "$work/out-amber.jpg" \
    --format jpeg --preset amberGlow --no-sidecar
  if [[ -n $old_exe ]]; then
    sample quarvane-amberGlow-old "$old_exe" --export-still --input "$input" --output "$work/out-amber-old.jpg" \
      --format jpeg --preset amberGlow --no-sidecar
  fi
  sample quarvane-reencode "$reencode" "$input" "$work/out-plain.jpg"
  if ((darktable)); then
    sample darktable-cli darktable-cli "$input" "$work/out-dt.jpg" --core --configdir "$dtconf" --library :memory:
  fi
done
report quarvane-amberGlow
[[ -z $old_exe ]] || report quarvane-amberGlow-old
report quarvane-reencode
((darktable == 0)) || report darktable-cli

amber=$(cat "$work/quarvane-amberGlow.median")
plain=$(cat "$work/quarvane-reencode.median")
awk -v a="$amber" -v p="$plain" 'BEGIN { printf "amberGlow / re-encode: %.2f× (target ≤ 4×)\n", a / p }'
if [[ -n $old_exe ]]; then
  old=$(cat "$work/quarvane-amberGlow-old.median")
  awk -v a="$old" -v p="$plain" 'BEGIN { printf "old amberGlow / re-encode: %.2f×\n", a / p }'
fi
if ((darktable)); then
  dt=$(cat "$work/darktable-cli.median")
  awk -v a="$amber" -v d="$dt" 'BEGIN { printf "amberGlow / darktable-cli: %.2f× (target < 1×)\n", a / d }'
fi
