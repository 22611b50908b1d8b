#!/bin/sh
# Runs the cube generator into OUTDIR/luts and renders its test chart and the
# sample photo through each freshly generated cube (FFmpeg's lut3d filter)
# into contact sheets, so a change can be judged before it is shipped:
#   tools/render_creative_previews.sh OUTDIR
# Top-left of each sheet is the untouched input, then Stone, Urban, Noir.
set -eu
out=${1:?output directory}
root=$(cd "$(dirname "$0")/.." && pwd)
luts=$out/luts
mkdir -p "$out"
python3 "$root/tools/generate_creative_luts.py" --out "$out/luts" --chart "$out/chart.ppm" >/dev/null
for f in "$luts"/*.cube; do
  cmp -s "$f" "$root/resources/luts/$(basename "$f")" || echo "differs from the shipped file: $(basename "$f")"
done
for src in chart coffee; do
  if [ $src = chart ]; then in=$out/chart.ppm; else in=$root/resources/samples/coffee.png; fi
  ffmpeg -v error -y -i "$in" -vf scale=480:-2 "$out/${src}_orig.png"
  for look in stone urban noir; do
    for variant in "" -rec709-safe; do
      ffmpeg -v error -y -i "$in" \
        -vf "scale=480:-2,lut3d=file=$luts/quarvane-creative-pack-01-$look$variant.cube:interp=trilinear" \
        "$out/${src}_$look$variant.png"
    done
  done
  for variant in "" -rec709-safe; do
    ffmpeg -v error -y -i "$out/${src}_orig.png" -i "$out/${src}_stone$variant.png" \
      -i "$out/${src}_urban$variant.png" -i "$out/${src}_noir$variant.png" \
      -filter_complex "[0][1][2][3]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0" "$out/${src}_sheet$variant.png"
  done
done
echo "sheets in $out"
