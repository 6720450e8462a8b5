#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer into
# build-asan and with ThreadSanitizer into build-tsan, runs the given test
# programs under both and reports a summary.
#
#   scripts/sanitize.sh [folder|folder_stage|kelvaro_<folder>_tests ...]   (default: all)
#
# Environment:
#   KELVARO_SANITIZERS  "asan tsan" (default) or one of them
#   KELVARO_JOBS        build jobs (default: nproc)
#   KELVARO_GTEST_FILTER  passed to every test program as --gtest_filter
#
# Under ThreadSanitizer OpenCV's worker threads are switched off
# (KELVARO_OPENCV_THREADS=0, read by the tests that build a Vio, which hand it
# to `openCvThreadCount`): OpenCV and its TBB back end are not instrumented
# and report races of their own. Safe to run again; builds are incremental.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh || exit 1

SANITIZERS=${KELVARO_SANITIZERS:-"asan tsan"}
JOBS=${KELVARO_JOBS:-$(nproc)}

# Test program targets from the arguments; all test folders by default.
targets=()
if [ $# -eq 0 ]; then
  for dir in tests/*/; do
    name=$(basename "$dir")
    case "$name" in support|data|python) continue ;; esac
    if compgen -G "$dir*.cpp" >/dev/null; then
      targets+=("kelvaro_${name}_tests")
    else
      # A folder of stage folders: one program per stage.
      for stage_dir in "$dir"*/; do
        compgen -G "$stage_dir*.cpp" >/dev/null && targets+=("kelvaro_${name}_$(basename "$stage_dir")_tests")
      done
    fi
  done
else
  for arg in "$@"; do
    case "$arg" in
      kelvaro_*_tests) targets+=("$arg") ;;
      *) targets+=("kelvaro_${arg}_tests") ;;
    esac
  done
fi

tsan_suppressions=$(mktemp)
trap 'rm -f "$tsan_suppressions"' EXIT
cat >"$tsan_suppressions" <<'EOF'
# Uninstrumented thread pools of the system libraries.
called_from_lib:libtbb.so
called_from_lib:libgomp.so
EOF

summary=()
failed=0
for kind in $SANITIZERS; do
  case "$kind" in
    # Eigen stops trusting malloc's alignment under ASan and frees its own
    # way, while the uninstrumented OpenGV frees Eigen vectors with free():
    # keep the library's layout.
    asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -DEIGEN_MALLOC_ALREADY_ALIGNED=1" ;;
    tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
    *) echo "unknown sanitizer '$kind'" >&2; exit 2 ;;
  esac
  dir="build-$kind"
  echo "== $kind: configuring $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DKELVARO_BUILD_BENCHMARKS=OFF >/dev/null || exit 1
  echo "== $kind: building ${targets[*]}"
  if ! cmake --build "$dir" -j "$JOBS" --target "${targets[@]}"; then
    summary+=("$kind: BUILD FAILED")
    failed=1
    continue
  fi
  for target in "${targets[@]}"; do
    program="$dir/tests/$target"
    log="$dir/$target.log"
    args=()
    [ -n "${KELVARO_GTEST_FILTER:-}" ] && args+=("--gtest_filter=$KELVARO_GTEST_FILTER")
    echo "== $kind: running $target (log: $log)"
    if [ "$kind" = tsan ]; then
      KELVARO_OPENCV_THREADS=0 OPENCV_FOR_THREADS_NUM=1 \
        TSAN_OPTIONS="second_deadlock_stack=1 history_size=4 suppressions=$tsan_suppressions" \
        "$program" "${args[@]}" >"$log" 2>&1
    else
      ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1" UBSAN_OPTIONS="print_stacktrace=1" \
        "$program" "${args[@]}" >"$log" 2>&1
    fi
    status=$?
    reports=$(grep -c -E "^(WARNING: ThreadSanitizer|==[0-9]+==ERROR: (Address|Leak)Sanitizer)|runtime error:" "$log")
    result=$(grep -E "^\[  (PASSED|FAILED)  \]" "$log" | tr '\n' ' ')
    summary+=("$kind $target: exit $status, sanitizer reports $reports; $result")
    [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] && failed=1
  done
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
