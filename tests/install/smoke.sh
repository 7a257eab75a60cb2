#!/usr/bin/env bash
# Smoke test of an installed Vantrel tree (cmake --install, or the Debian
# packages with PREFIX /usr): the installed simulator and tool, a C program
# built with pkg-config and one built with find_package, the man pages, the
# bash completion, the Scilab plug-in and the Python package.
#   smoke.sh PREFIX [--man] [--scilab] [--python]   (the optional parts that must be there)
set -euo pipefail
PREFIX=$(cd "${1:?installed prefix}" && pwd)
shift
want_man=0 want_scilab=0 want_python=0
for a in "$@"; do
  case $a in
    --man) want_man=1 ;;
    --scilab) want_scilab=1 ;;
    --python) want_python=1 ;;
    *) echo "smoke.sh: unknown check $a" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
export VANTREL_NAMESPACE=smoke$$
BIN=$PREFIX/bin
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  # The namespace's runtime folder keeps the boards' memory for a next start;
  # this one is the test's own, so it goes too.
  local rt
  rt=$("$BIN/vantrel-sim" status 2>/dev/null | sed -n "s/.* in \(\/.*$VANTREL_NAMESPACE\)$/\1/p" | head -1)
  "$BIN/vantrel-sim" stop >/dev/null 2>&1 || true
  [ -n "$rt" ] && rm -rf "$rt"
  rm -rf "$WORK"
}
trap cleanup EXIT

# The tree's library folder: lib/ or the multiarch folder.
PCDIR=$(dirname "$(find "$PREFIX/lib" -path '*/pkgconfig/vantrel.pc' -print -quit)")
[ -f "$PCDIR/vantrel.pc" ] || fail "no vantrel.pc under $PREFIX/lib"
if [ "$PREFIX" = /usr ]; then
  # Where the packages put them, found without help.
  unset PKG_CONFIG_PATH CMAKE_PREFIX_PATH
  prefix_args=()
else
  export PKG_CONFIG_PATH=$PCDIR
  prefix_args=(-DCMAKE_PREFIX_PATH="$PREFIX")
fi

# libvantrel's search folder lies in our own folder of the library folder,
# and no other thirdParty folder is made.
LIBDIR=$(dirname "$PCDIR")
[ -d "$LIBDIR/vantrel/thirdParty" ] || fail "no thirdParty folder in $LIBDIR/vantrel"
strays=$(find "$PREFIX" "$PREFIX/lib" "$LIBDIR" -maxdepth 1 -name thirdParty)
[ -z "$strays" ] || fail "thirdParty outside $LIBDIR/vantrel: $strays"
echo "ok: the drivers' links are in $LIBDIR/vantrel/thirdParty"

# 1.25 V on channel 0 of one simulated tavix board.
"$BIN/vantrel-sim" start --board tavix:1 >/dev/null
"$BIN/vantrel-sim" ctl signal 0 0 constant 1.25 >/dev/null

expect_volts() {  # NAME OUTPUT: within a code or two of 1.25 V
  awk -v v="$2" 'BEGIN { exit !(v > 1.249 && v < 1.251) }' || fail "$1 read '$2', not 1.25 V"
  echo "ok: $1 reads $2 V"
}

list=$("$BIN/vantrel" list) || fail "vantrel list: $list"
grep -q tavix <<<"$list" || fail "vantrel list shows no tavix board: $list"
echo "ok: vantrel list from $BIN"

cc -std=c11 -Wall -Wextra -Werror "$HERE/read_loader.c" $(pkg-config --cflags --libs vantrel) \
   -o "$WORK/read_pkgconfig"
expect_volts "pkg-config program (libvantrel)" "$("$WORK/read_pkgconfig")"
# A driver linked directly: the .pc file's run path finds it in a moved tree too.
cc -std=c11 -Wall -Wextra -Werror "$HERE/consumer/read_driver.c" $(pkg-config --cflags --libs vantrel-tavix) \
   -o "$WORK/read_pkgconfig_driver"
expect_volts "pkg-config program (tavix driver)" "$("$WORK/read_pkgconfig_driver")"

cmake -S "$HERE/consumer" -B "$WORK/consumer" -G Ninja "${prefix_args[@]}" >/dev/null
cmake --build "$WORK/consumer" >/dev/null
expect_volts "find_package program (libvantrel)" "$("$WORK/consumer/read_loader")"
expect_volts "find_package program (tavix driver)" "$("$WORK/consumer/read_driver")"

if [ $want_man = 1 ]; then
  # Installed compressed, as Debian wants them.
  for page in vantrel vantrel-sim; do
    gzip -dc "$PREFIX/share/man/man1/$page.1.gz" >"$WORK/$page.1" || fail "no man page of $page"
    grep -q '^\.SH NAME' "$WORK/$page.1" || fail "the man page of $page has no NAME"
  done
  grep -q '^\.SS "vantrel scan:"' "$WORK/vantrel.1" ||
    fail "the man page of vantrel lacks its subcommands"
  for section in ENVIRONMENT "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section" "$WORK/vantrel.1" ||
      fail "the man page of vantrel lacks $section"
  done
  echo "ok: man pages"
fi

complete_words() {  # the completions of the words given, the last one being completed
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vantrel; echo "${COMPREPLY[*]}"' \
    _ "$PREFIX/share/bash-completion/completions/vantrel" "$BIN/vantrel" "$@"
}
for case in "sc|scan" "scan --rat|--rate" "read --profile pi|pimsa"; do
  words=${case%|*} want=${case#*|}
  # shellcheck disable=SC2086 # the words of the case, split
  got=$(complete_words $words)
  [ "$got" = "$want" ] || fail "bash completion of 'vantrel $words' gave '$got', not '$want'"
done
[ -f "$PREFIX/share/bash-completion/completions/vantrel-sim" ] ||
  fail "no bash completion for vantrel-sim"
echo "ok: bash completion"

if [ $want_scilab = 1 ]; then
  LOADER=$(find "$PREFIX/lib" -path '*/vantrel/loader.sce' -print -quit)
  [ -n "$LOADER" ] || fail "no loader.sce under $PREFIX/lib"
  command -v scilab-cli >/dev/null || fail "scilab-cli is not installed"
  mkdir -m 700 "$WORK/sci"
  out=$(SCIHOME=$WORK/sci TMPDIR=$WORK scilab-cli -nb -quit -e \
        "exec('$LOADER', -1); mprintf('VOLTS %.4f\n', vtl_AInf(0, 0, 1)); exit(0);" 2>&1) \
    || fail "scilab-cli: $out"
  expect_volts "Scilab plug-in" "$(sed -n 's/^VOLTS //p' <<<"$out")"
fi
if [ $want_python = 1 ]; then
  # Debian's interpreter, with no help to find the package: where it was
  # installed must be on its own path (under /usr; PYTHONPATH for a prefix).
  pydir=$(find "$PREFIX/lib" -path '*-packages/vantrel/__init__.py' -print -quit)
  [ -n "$pydir" ] || fail "no vantrel Python package under $PREFIX/lib"
  pypath=$(dirname "$(dirname "$pydir")")
  [ "$PREFIX" = /usr ] && pypath=""
  out=$(cd "$WORK" && PYTHONPATH=$pypath /usr/bin/python3 -c \
        'import vantrel; print(vantrel.Board("tavix", 0).read(0))' 2>&1) || fail "python3: $out"
  expect_volts "Python package" "$out"
fi
echo "install smoke test: all passed"
