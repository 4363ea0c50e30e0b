#!/usr/bin/env bash
# Builds the program and both engine libraries, then starts Kestova.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build/release" -j "$(nproc)" --target Kestova Velacore1 Velacore2
exec "$top/build/release/out/Kestova" "$@"
