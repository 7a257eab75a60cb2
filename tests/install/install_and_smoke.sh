#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the smoke test there.
#   install_and_smoke.sh BUILD [smoke.sh checks]
set -euo pipefail
build=${1:?build folder}
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/smoke.sh" "$prefix" "$@"
