#!/usr/bin/env bash
# Runs every libFuzzer target for a while, one after the other.
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# Builds the targets with clang (ASan + UBSan, coverage) in build-fuzz/ when
# needed, then runs each for the given time (default 60 s) with one job, on a
# working copy of its seed corpus (build-fuzz/corpus/<target>, kept between
# runs; the seeds in tests/fuzz/<target>/ are never written). Inputs that
# crash, hang or leak land in build-fuzz/artifacts/<target>/; add each, once
# fixed, to tests/fuzz/<target>/ so the replay test keeps it. Every run is
# bounded by `timeout`; the script stops by itself. Exit status 1 when any
# target found something.
set -u
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(smtp pop3 mime settings dollar queue dns outpop3 script fileup)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
build=${QV_FUZZ_BUILD:-build-fuzz}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_CONSOLE=OFF \
    "${launcher[@]}" >/dev/null || exit 2
fi
names=()
for t in "${targets[@]}"; do names+=("qv_${t}_fuzz"); done
nice cmake --build "$build" -j2 --target "${names[@]}" || exit 2

seeds_of() {
  case "$1" in
    fileup) echo src/web/fuzz/corpus ;;
    *) echo "tests/fuzz/$1" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
found=()
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$(seeds_of "$t")"/* "$corpus"/ 2>/dev/null
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  [ "$t" = fileup ] && dict=(-dict=src/web/fuzz/fileup.dict)
  log="$build/fuzz-$t.log"
  echo "== $t: ${seconds} s (log $log)"
  timeout --kill-after=30 $((seconds + 120)) nice "$build/bin/qv_${t}_fuzz" "$corpus" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$log" | tr '\n' ' '
  echo
  if [ $status -ne 0 ] || ls "$artifacts" | grep -q .; then
    echo "!! $t: status $status, artifacts: $(ls "$artifacts" | tr '\n' ' ')"
    found+=("$t")
  fi
done
if [ ${#found[@]} -gt 0 ]; then
  echo "targets with findings: ${found[*]}"
  exit 1
fi
echo "all targets ran clean"
