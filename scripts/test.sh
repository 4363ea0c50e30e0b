#!/usr/bin/env bash
# Builds everything and runs every test: a plain build, an AddressSanitizer +
# UBSan build, a ThreadSanitizer build of the threaded tests (test names
# containing "Threaded"), and a short round of every fuzz target
# (KV_FUZZ_SECONDS each, 20 by default; scripts/fuzz.sh).
set -uo pipefail
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
only=${KV_TEST_ONLY:-all}
status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
build() {  # name, sanitizer
  echo "== build $1"
  if ! { cmake -S "$top" -B "$top/build/$1" -DKV_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
         cmake --build "$top/build/$1" -j "$jobs"; } > "$logs/build-$1.txt" 2>&1; then
    grep -E 'error|Error' "$logs/build-$1.txt" | head -40
    tail -20 "$logs/build-$1.txt"
    echo "build $1 failed"
    exit 1
  fi
  grep -E 'warning:' "$logs/build-$1.txt" | sort -u | head -40 || true
}
if [ "$only" = all ] || [ "$only" = release ]; then
  build release ""
  (cd "$top/build/release" && ctest -j "$jobs" --output-on-failure) 2>&1 | tee "$logs/release.log" || status=1
fi
if [ "$only" = all ] || [ "$only" = asan ]; then
  build asan address
  (cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -j "$jobs" --output-on-failure) 2>&1 | tee "$logs/asan.log" || status=1
fi
if [ "$only" = all ] || [ "$only" = tsan ]; then
  build tsan thread
  (cd "$top/build/tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
     ctest -j "$jobs" --output-on-failure -R Threaded --no-tests=ignore) 2>&1 | tee "$logs/tsan.log" || status=1
fi
# A short fuzzing round of every fuzz target (clang tree; a few minutes in all).
if [ "$only" = all ] || [ "$only" = fuzz ]; then
  echo "== fuzz"
  KV_FUZZ_JOBS=$jobs "$top/scripts/fuzz.sh" "${KV_FUZZ_SECONDS:-20}" 2>&1 | tee "$logs/fuzz.txt" || status=1
fi
# One closing line over the three trees.
passed=0; failed=0
for f in "$logs"/*.log; do
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$f" | tail -1 || true)
  [ -n "$line" ] || continue
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
  passed=$((passed + total - bad)); failed=$((failed + bad))
done
[ "$failed" -eq 0 ] || status=1
echo "total: $passed passed, $failed failed"
exit $status
