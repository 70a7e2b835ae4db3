#!/usr/bin/env bash
# Builds the service tests with ThreadSanitizer (build-tsan/, QV_TSAN) and runs
# them: the SMTP receiver, the POP3 server, the network layer, the gateway,
# the collectors, TLS, the service host and the service process.
#
#   scripts/tsan.sh [ctest -R pattern]
#
# Suppressions (scripts/tsan.supp) cover GLib/GMime internals only. Every
# test is bounded by ctest's timeout; the script stops by itself. Exit status
# is ctest's.
set -u
cd "$(dirname "$0")/.."
build=${QV_TSAN_BUILD:-build-tsan}
pattern=${1:-}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DQV_TSAN=ON \
  -DQV_BUILD_BENCH=OFF -DQV_BUILD_CONSOLE=OFF \
  -DQV_TEST_ONLY="smtp;pop3;network;gateway;collectors;tls;service_host;service_process;dns" \
  "${launcher[@]}" >/dev/null || exit 2
nice cmake --build "$build" -j2 --target qv_tests || exit 2
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=0 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
cd "$build" || exit 2
args=(--output-on-failure --timeout 600 -j "${QV_TSAN_JOBS:-2}" -E '^(Fuzz\.|WebMailBrowser|TwoServicesOneStore)')
[ -n "$pattern" ] && args+=(-R "$pattern")
# A report fails its test (TSan's exit code 66).
nice ctest "${args[@]}"
