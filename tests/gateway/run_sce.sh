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

export VANTREL_NAMESPACE="gw_$(basename "$script" .sce)_$$"
export VANTREL_GW_LOADER=$loader VANTREL_SIM=$sim
# Scilab's own files for this run stay out of the user's home.
export SCIHOME=$(mktemp -d)
trap 'rm -rf "$SCIHOME"' EXIT

if [ -n "$sim" ]; then
  args=()
  for b in "${boards[@]}"; do args+=(--board "$b"); done
  "$sim" start "${args[@]}" || { echo "FAIL: vantrel-sim did not start"; exit 1; }
  trap '"$sim" stop; rm -rf "$SCIHOME"' EXIT
fi

out=$("$scilab" -nb -quit -e "try; exec('$lib', -1); exec('$script', -1); mprintf('GW-PASS\n'); catch; mprintf('FAIL: uncaught error: %s\n', lasterror()); exit(1); end; exit(0);" 2>&1)
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq 0 ] && grep -q '^GW-PASS$' <<<"$out"
