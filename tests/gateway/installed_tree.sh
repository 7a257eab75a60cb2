#!/usr/bin/env bash
# The installed Scilab plug-in works from wherever its tree ends up: the
# build is installed into a fresh prefix, the tree is then moved to a folder
# whose name has a space, and scilab-cli, started elsewhere, execs the moved
# loader.sce and reads a simulated board. Every Vantrel library Scilab maps
# must come from the moved tree (none from the build tree).
#   installed_tree.sh SCILAB BUILD
set -euo pipefail
scilab=${1:?scilab-cli} build=$(cd "${2:?build folder}" && pwd)
work=$(mktemp -d)
export VANTREL_NAMESPACE=gw_installed_$$ XDG_RUNTIME_DIR=$work/run SCIHOME=$work/sci TMPDIR=$work
mkdir -m 700 "$XDG_RUNTIME_DIR" "$SCIHOME"
tree="$work/moved tree"
sim=""
cleanup() {
  [ -n "$sim" ] && "$sim" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
mv "$work/prefix" "$tree"
loader=$(find "$tree" -path '*/vantrel/loader.sce' -print -quit)
[ -n "$loader" ] || fail "no loader.sce in the installed tree"
sim="$tree/bin/vantrel-sim"
[ -x "$sim" ] || fail "no vantrel-sim in the installed tree"
"$sim" start --board tavix:1 >/dev/null || fail "vantrel-sim did not start"
"$sim" ctl signal 0 0 constant 1.25 >/dev/null

# Scilab's strings take '' for a quote; the path has none, so it goes in as it is.
cd "$work"
out=$("$scilab" -nb -quit -e "try
  exec('$loader', -1);
  mprintf('VOLTS %.3f\n', vtl_AInf(0, 0, 1));
  maps = mgetl('/proc/' + string(getpid()) + '/maps');
  libs = maps(grep(maps, ['libvantrel', 'vantrel_gw', 'libtavix']));
  for i = 1:size(libs, '*'), mprintf('MAP %s\n', libs(i)); end
catch
  mprintf('FAIL: %s\n', lasterror());
end
exit(0);" 2>&1) || fail "scilab-cli: $out"
printf '%s\n' "$out"
grep -q '^VOLTS 1.250$' <<<"$out" || fail "the installed plug-in did not read 1.25 V"
maps=$(sed -n 's/^MAP .* \(\/.*\)$/\1/p' <<<"$out" | sort -u)
for lib in libvantrel.so libvantrel-platform.so vantrel_gw.so libtavix.so; do
  grep -q "/$lib" <<<"$maps" || fail "$lib is not mapped"
done
while IFS= read -r path; do
  case $path in
    "$tree"/*) ;;
    *) fail "$path is mapped from outside the installed tree" ;;
  esac
done <<<"$maps"
echo "GW-PASS"
