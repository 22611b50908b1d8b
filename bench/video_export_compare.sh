#!/usr/bin/env bash
# Whole-process comparison for video export. A 10 s 30 fps clip with stereo
# audio is exported with the "amberGlow" preset by quarvane-desktop, against
#   * ffmpeg running a film-look filter chain on the same clip: a creative
#     3D LUT (lut3d), a Gaussian blur, a glow made from a quarter-size,
#     blurred copy screen-blended back, a vignette and temporal noise; and
#   * ffmpeg transcoding the clip with no filters (the floor; the target is
#     at most 3× this).
# Both ffmpeg runs encode as our writer does: libx264 with the same preset,
# no B-frames, average bit rate max(6·W·H, 3 000 000), BT.709 tags, AAC
# 128 kb/s stereo 44.1 kHz. Each command runs RUNS times (default 5); the
# medians of wall time and peak resident memory (/usr/bin/time -v) and the
# ratios are printed, for 1080p and for 4K.
#
# usage: bench/video_export_compare.sh [release build folder]
# (default build/release-bench, configured and built when needed)
# SIZES="1920x1080 3840x2160" and SECONDS_LONG=10 may be overridden.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${RUNS:-5}
sizes=${SIZES:-"1920x1080 3840x2160"}
duration=${SECONDS_LONG:-10}
preset=${X264_PRESET:-$(sed -n 's/.*kDefaultX264Preset = "\([a-z]*\)".*/\1/p' "$root/platform/media/Mp4Writer.hpp")}

build=${1:-$root/build/release-bench}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVANE_SANITIZE=OFF \
    -DQUARVANE_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target quarvane-desktop >/dev/null
exe=$build/bin/quarvane-desktop
lut=$root/resources/luts/quarvane-creative-pack-01-urban.cube

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME COMMAND… : runs it $runs times; sets m_time (s) and m_mem (MB).
# CPU seconds (user + system, all threads) and minor page faults are printed
# too: on a busy machine they move much less than the wall time.
measure() {
  local name=$1
  shift
  local times=() mems=() cpus=() faults=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$work"/out*.mp4 "$work"/out*.json
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
      echo "$name failed:" >&2
      cat "$work/err.txt" >&2
      exit 1
    }
    times+=("$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' "$work/time.txt")")
    mems+=("$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time.txt")")
    cpus+=("$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$work/time.txt")")
    faults+=("$(awk -F': ' '/Minor/ { print $2 }' "$work/time.txt")")
  done
  m_time=$(printf '%s\n' "${times[@]}" | median)
  m_mem=$(printf '%s\n' "${mems[@]}" | median)
  local m_cpu m_faults
  m_cpu=$(printf '%s\n' "${cpus[@]}" | median)
  m_faults=$(printf '%s\n' "${faults[@]}" | median)
  printf '  %-22s median %7.2f s  peak %6s MB  cpu %7.2f s  minor faults %8s   (runs: %s)\n' \
    "$name" "$m_time" "$m_mem" "$m_cpu" "$m_faults" "${times[*]}"
}

echo "x264 preset: $preset, runs: $runs, clip: ${duration} s at 30 fps with audio"
for size in $sizes; do
  w=${size%x*}
  h=${size#*x}
  rate=$((6 * w * h))
  ((rate < 3000000)) && rate=3000000
  clip=$work/clip-$size.mp4
  # Moving texture with fine detail, so neither encoder is handed an easy picture.
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=${size}:rate=30:duration=${duration}" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=${duration}" \
    -vf "noise=alls=12:allf=t" -c:v libx264 -preset veryfast -b:v $((rate * 2)) -pix_fmt yuv420p \
    -color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:a aac -shortest "$clip"

  encode=(-c:v libx264 -preset "$preset" -bf 0 -b:v "$rate" -pix_fmt yuv420p
    -color_primaries bt709 -color_trc bt709 -colorspace bt709
    -c:a aac -b:a 128k -ar 44100 -ac 2)
  gw=$((w / 4 / 2 * 2))
  gh=$((h / 4 / 2 * 2))
  look="format=gbrpf32le,lut3d=file='${lut}':interp=tetrahedral,gblur=sigma=1.2[base];\
[base]split[a][b];[b]scale=${gw}:${gh},gblur=sigma=8,scale=${w}:${h}[glow];\
[a][glow]blend=all_mode=screen:all_opacity=0.35,vignette=angle=PI/5,noise=alls=6:allf=t,format=yuv420p"

  echo "$size (bit rate $rate b/s):"
  measure quarvane-amberGlow "$exe" --export-video --input "$clip" --output "$work/out-q.mp4" \
    --preset amberGlow --no-sidecar
  q=$m_time
  q_mem=$m_mem
  measure ffmpeg-film-look ffmpeg -nostdin -v error -y -i "$clip" -filter_complex "$look" "${encode[@]}" "$work/out-f.mp4"
  f=$m_time
  measure ffmpeg-transcode ffmpeg -nostdin -v error -y -i "$clip" "${encode[@]}" "$work/out-t.mp4"
  t=$m_time
  awk -v q="$q" -v f="$f" -v t="$t" -v m="$q_mem" 'BEGIN {
    printf "  ours / film look = %.2f (target < 1)   ours / transcode = %.2f (target <= 3)   our peak %s MB\n", q / f, q / t, m }'
done
