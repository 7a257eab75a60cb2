#!/bin/bash
# Drives the bash completion of vantrel and vantrel-sim as bash does
# (COMP_WORDS, COMP_CWORD) and checks what it offers.
# Usage: completion_test.sh COMPLETION_FILE BIN_DIR PROFILES (space separated)
set -u
source "$1" || exit 1
bin=$(cd "$2" && pwd)
profiles=$3
[ -n "$profiles" ] || exit 1
cd "$(mktemp -d)" || exit 1
touch scan-old.csv
failures=0

# complete "WORDS..." (the last word is the one being completed)
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _vantrel
    printf '%s\n' "${COMPREPLY[@]}"
}

# expect "WHAT IS OFFERED (space separated, all must be there)" WORDS...
expect() {
    local want=$1
    shift
    local got w
    got=" $(offered "$@" | tr '\n' ' ') "
    for w in $want; do
        if [[ $got != *" $w "* ]]; then
            echo "FAIL: '$*' offered [$got], not $w"
            failures=$((failures + 1))
        fi
    done
}

# expect_none WORDS...: nothing is offered
expect_none() {
    local got
    got=$(offered "$@")
    if [[ -n $got ]]; then
        echo "FAIL: '$*' offered [$got], nothing expected"
        failures=$((failures + 1))
    fi
}

v=$bin/vantrel
s=$bin/vantrel-sim
expect "list scan read sim" "$v" ""
expect "list scan" "$v" --json ""
expect "scan" "$v" -q sc
expect "--json --quiet --version" "$v" --
expect "--rate --channels --output --json" "$v" scan --background --
expect "--rate --channels" "$v" --json scan --background --
expect "--channel --gain" "$v" read -p tavix --
expect "$profiles" "$v" read -p ""
expect "pimsa" "$v" scan --profile pi
expect "scan-old.csv" "$v" scan -o scan-
expect_none "$v" scan --rate ""
expect "config read stop" "$v" counter ""
expect "config" "$v" counter -p tavix con
expect "trim restore" "$v" calibrate ""
expect "start ctl stop status" "$v" sim ""
expect "list signal trigger fault log" "$v" sim ctl ""
expect "--board" "$v" sim start --
expect "start ctl" "$s" ""
expect "trigger" "$s" ctl tr
expect "--board" "$s" start --

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
