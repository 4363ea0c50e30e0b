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
  # ctest gives every test a process of its own, which hides state that one
  # test leaves in the engine's modules for the next; the program loads the
  # engine once and runs a whole batch in it. So each test binary also runs
  # once as a whole, all binaries side by side.
  echo "== whole test binaries, one process each"
  for bin in "$top"/build/release/out/test_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    # The exit status is written whatever it is (errexit would skip it).
    (cd "$top/build/release" || exit 1; r=0; timeout 1800 "$bin" > "$logs/whole-$name.txt" 2>&1 || r=$?
     echo "$r" > "$logs/whole-$name.rc") &
  done
  wait
  whole_passed=0; whole_failed=0
  for bin in "$top"/build/release/out/test_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    rc="$logs/whole-$name.rc"
    [ -e "$rc" ] || echo "no result" > "$rc"
    if [ "$(cat "$rc")" = 0 ]; then
      whole_passed=$((whole_passed + 1))
      echo "$name as one process: passed ($(grep -E '^\[==========\] .* ran\.' "$logs/whole-$name.txt" | tail -1))"
    else
      whole_failed=$((whole_failed + 1))
      echo "$name as one process: FAILED (exit $(cat "$rc"))" | tee -a "$logs/whole.failed"
      grep -E '^\[  FAILED  \] [^ ]+ \(' "$logs/whole-$name.txt" | head -20 || true
      tail -30 "$logs/whole-$name.txt"
    fi
  done
  echo "whole binaries: $whole_passed passed, $whole_failed failed" | tee "$logs/whole.count"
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
# Each whole-binary run counts as one more test.
if [ -e "$logs/whole.count" ]; then
  passed=$((passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' "$logs/whole.count")))
  failed=$((failed + $(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' "$logs/whole.count")))
fi
[ "$failed" -eq 0 ] || status=1
# What failed, by tree, next to the closing line: a long log is often seen
# only by its end.
if [ "$failed" -gt 0 ]; then
  echo "== failed"
  for f in "$logs"/*.log; do
    sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$f" | grep -E '^[[:space:]]+[0-9]+ - ' | sed -E "s/^[[:space:]]+/$(basename "$f" .log): /; s/  # GetParam\(\).*\(/ (/" || true
  done
  [ -e "$logs/whole.failed" ] && cat "$logs/whole.failed"
  # and the first words of each failure
  for f in "$logs"/*.log "$logs"/whole-*.txt; do
    [ -e "$f" ] || continue
    grep -a -E -A6 ': Failure$|ERROR: (Address|Thread|Undefined|Leak)Sanitizer|runtime error:|\*\*\*Timeout' "$f" |
      head -30 | sed "s|^|$(basename "$f"): |" || true
  done
fi
echo "total: $passed passed, $failed failed"
exit $status
