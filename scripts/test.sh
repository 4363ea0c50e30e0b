#!/usr/bin/env bash
# Builds everything and runs every test: a plain build, an AddressSanitizer +
# UBSan build, and a ThreadSanitizer build of the threaded tests (test names
# containing "Threaded").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
build() {  # name, sanitizer
  cmake -S "$top" -B "$top/build/$1" -DKV_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$top/build/$1" -j "$jobs"
}
only=${KV_TEST_ONLY:-all}
status=0
if [ "$only" = all ] || [ "$only" = release ]; then
  build release ""
  (cd "$top/build/release" && ctest -j "$jobs" --output-on-failure) || status=1
fi
if [ "$only" = all ] || [ "$only" = asan ]; then
  build asan address
  (cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -j "$jobs" --output-on-failure) || status=1
fi
if [ "$only" = all ] || [ "$only" = tsan ]; then
  build tsan thread
  (cd "$top/build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest -j "$jobs" --output-on-failure -R Threaded --no-tests=ignore) || status=1
fi
exit $status
