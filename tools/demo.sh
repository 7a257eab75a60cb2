#!/usr/bin/env bash
# The main job: simulated tavix board with a sine, a square and a ramp on
# channels 0-2, a 4-channel background scan at 1 kHz for 3 s, CSV and plot.
set -euo pipefail
BUILD=${1:?build folder}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$BUILD/bin
OUT=$ROOT/demo
mkdir -p "$OUT"
export VANTREL_NAMESPACE=${VANTREL_NAMESPACE:-demo}

sim() { "$BIN/vantrel-sim" "$@"; }
cleanup() { sim stop >/dev/null 2>&1 || true; }
trap cleanup EXIT

sim stop >/dev/null 2>&1 || true
echo "== starting the simulator with one tavix board"
sim start --board tavix:1
sim ctl signal 0 0 sine 5 2
sim ctl signal 0 1 square 3 1
sim ctl signal 0 2 ramp 4 0.5
sim ctl signal 0 3 constant 1.25

echo "== boards present"
"$BIN/vantrel" list

echo "== 4-channel background scan, 1000 scans/s for 3 s"
"$BIN/vantrel" scan --profile tavix --board 0 --channels 0-3 --rate 1000 --scans 3000 \
  --background --output "$OUT/scan.csv" --plot "$OUT/scan.png"

cleanup
trap - EXIT
echo
echo "Done: $OUT/scan.csv ($(($(wc -l <"$OUT/scan.csv") - 1)) scans) and $OUT/scan.png"
