#!/usr/bin/env bash
# Runs one Scilab test script in its own namespace, optionally against a
# vantrel-sim daemon started for it alone.
#   run_sce.sh SCILAB LOADER TESTLIB SCRIPT [--sim SIM BOARD...]
set -u
scilab=$1 loader=$2 lib=$3 script=$4
shift 4
sim="" boards=()
if [ "${1:-}" = "--sim" ]; then
  sim=$2
  shift 2
  boards=("$@")
fi

name=$(basename "$script" .sce)
export VANTREL_NAMESPACE="gw_${name#gw_}_$$"
export VANTREL_GW_LOADER=$loader VANTREL_SIM=$sim
# The run's boards, named objects and Scilab's own files live in one folder
# that goes with the run.
work=$(mktemp -d)
mkdir -m 700 "$work/run" "$work/sci" "$work/home"
# A home of its own too: Scilab makes ~/.Scilab on its first start, and
# runs that start together on a fresh machine raced for it.
export XDG_RUNTIME_DIR=$work/run SCIHOME=$work/sci TMPDIR=$work HOME=$work/home
cleanup() {
  [ -n "$sim" ] && "$sim" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$sim" ]; then
  args=()
  for b in "${boards[@]}"; do args+=(--board "$b"); done
  "$sim" start "${args[@]}" || { echo "FAIL: vantrel-sim did not start"; exit 1; }
fi

out=$("$scilab" -nb -quit -e "try; exec('$lib', -1); exec('$script', -1); mprintf('GW-PASS\n'); catch; mprintf('FAIL: uncaught error: %s\n', lasterror()); exit(1); end; exit(0);" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 0 ] && grep -q '^GW-PASS$' <<<"$out"
