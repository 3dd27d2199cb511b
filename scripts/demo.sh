#!/usr/bin/env bash
# The main job: installs what is missing, builds the library and the host,
# generates the bundled example clip (or takes the clip given), processes it
# with a preset and writes the spectra before and after and the preset's
# response.
#
#   bash scripts/demo.sh [CLIP] [PRESET]
#
# Writes into out/: example.wav (when generated), processed.wav,
# spectrum-before.png, spectrum-after.png, spectrum.png (both in one plot)
# and response.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

clip=${1:-}
preset=${2:-presets/headphone-balanced.json}
build=${DQX_BUILD_DIR:-build}
out=out

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fxhost make_example
fxhost="$build/tools/fxhost/fxhost"
mkdir -p "$out"

if [ -z "$clip" ]; then
  clip="$out/example.wav"
  "$build/tools/fxhost/make_example" "$clip"
  echo "generated $clip"
fi

"$fxhost" process "$clip" "$out/processed.wav" --preset "$preset"
name=$(basename "$preset" .json)
"$fxhost" spectrum "$clip" --label "before" --title "Spectrum before: $(basename "$clip")" \
  --output "$out/spectrum-before.png"
"$fxhost" spectrum "$out/processed.wav" --label "after ($name)" \
  --title "Spectrum after: $(basename "$clip") with $name" --output "$out/spectrum-after.png"
"$fxhost" spectrum "$clip" "$out/processed.wav" --label "before" --label "after ($name)" \
  --title "Spectrum of $(basename "$clip") before and after $name" --output "$out/spectrum.png"
"$fxhost" response --preset "$preset" --output "$out/response.png"
echo "done: $out/processed.wav, $out/spectrum-before.png, $out/spectrum-after.png, $out/spectrum.png, $out/response.png"
