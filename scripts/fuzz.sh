#!/usr/bin/env bash
# Builds the libFuzzer tree (clang, AddressSanitizer + UBSan) in build/fuzz
# and runs every fuzz target for SECONDS each, several at once.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# Each target starts from its seeds (tests/fuzz/corpus/<target>) and the
# inputs that once failed (tests/fuzz/regressions/<target>); what it finds
# on the way is kept in build/fuzz/corpus/<target>. An input that fails is
# written to build/fuzz/artifacts/<target>/: once its fault is mended, copy
# it into tests/fuzz/regressions/<target>/ so that the ordinary tests read
# it from then on. KV_FUZZ_JOBS: targets run at once and build jobs
# (default: the processor count).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
shift
all_targets=(config_keywords config_block event_list qmatrix_file status_file avi_input disk_input
             project_file system_stream_repair riff_reader)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
jobs=${KV_FUZZ_JOBS:-$(nproc)}

cc="" cxx=""
for v in 14 ""; do
  if command -v "clang++${v:+-$v}" >/dev/null 2>&1 && command -v "clang${v:+-$v}" >/dev/null 2>&1; then
    cc="clang${v:+-$v}" cxx="clang++${v:+-$v}"
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ not found; the fuzz targets need clang with its sanitizer and libFuzzer" \
       "runtimes (Debian: clang-14 libclang-rt-14-dev, see scripts/install-deps.sh)" >&2
  exit 2
fi

# The sanitizer and libFuzzer runtimes come in a package of their own.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/t.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/t.cpp" -o "$probe/t" > "$probe/log" 2>&1; then
  cat "$probe/log" >&2
  echo "fuzz.sh: $cxx cannot link a libFuzzer target with AddressSanitizer and UBSan" \
       "(Debian: libclang-rt-14-dev, see scripts/install-deps.sh)" >&2
  exit 2
fi

build="$top/build/fuzz"
log="$build/logs"
mkdir -p "$log"
echo "== build fuzz ($cxx)"
if ! { CC=$cc CXX=$cxx cmake -S "$top" -B "$build" -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$jobs" --target fuzz_all; } > "$log/build.txt" 2>&1; then
  grep -E 'error' "$log/build.txt" | head -40
  tail -20 "$log/build.txt"
  echo "fuzz.sh: the fuzz tree did not build (log: $log/build.txt)" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

run_target() {  # name
  local t=$1 exe="$build/out/fuzz_$1"
  local work="$build/corpus/$t" artifacts="$build/artifacts/$t/"
  rm -f "$log/$t.rc"
  if [ ! -x "$exe" ]; then
    echo "missing $exe" > "$log/$t.txt"
    echo 1 > "$log/$t.rc"
    return
  fi
  mkdir -p "$work" "$artifacts"
  local seeds=("$top/tests/fuzz/corpus/$t")
  [ -d "$top/tests/fuzz/regressions/$t" ] && seeds+=("$top/tests/fuzz/regressions/$t")
  # Standard output is closed: the engine reports every refusal there.
  (cd "$work" && "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -close_fd_mask=1 \
     -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "${seeds[@]}") > "$log/$t.txt" 2>&1
  echo $? > "$log/$t.rc"
}

echo "== fuzz ${#targets[@]} targets, ${seconds} s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  while [ "$running" -ge "$jobs" ]; do
    wait -n
    running=$((running - 1))
  done
  run_target "$t" &
  running=$((running + 1))
done
wait

status=0
printf '%-22s %12s  %s\n' target executions result
for t in "${targets[@]}"; do
  rc=$(cat "$log/$t.rc" 2>/dev/null || echo 1)
  runs=$(grep -E '^stat::number_of_executed_units' "$log/$t.txt" | awk '{print $2}' | tail -1)
  if [ "$rc" -eq 0 ]; then
    result="no failure"
  else
    status=1
    found=$(ls -1 "$build/artifacts/$t/" 2>/dev/null | head -3 | tr '\n' ' ')
    result="FAILED (rc $rc) ${found:+inputs: $build/artifacts/$t/$found}log: $log/$t.txt"
  fi
  printf '%-22s %12s  %s\n' "$t" "${runs:-?}" "$result"
done
exit $status
