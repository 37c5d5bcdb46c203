#!/usr/bin/env bash
# One entry point: installs what is missing on Debian 12, builds, and runs.
#   ./run.sh demo          build, then a narrated session across real processes
#   ./run.sh test          build (default preset) and run the whole suite
#   ./run.sh asan | tsan   the suite under AddressSanitizer+UBSan / ThreadSanitizer
#   ./run.sh fuzz [SECS]   the libFuzzer targets (clang), each for SECS seconds
#   ./run.sh bench         the benchmarks, in release mode
#   ./run.sh lint          clang-tidy and cppcheck
#   ./run.sh platform      the library's units against the platform's own binder headers
#   ./run.sh build         build only
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)

# Packages every build needs; further ones are asked for per command. The
# platform's binder headers, clang and Python are for the platform check of
# the suite (tests/platform).
BASE_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev
               android-libutils-dev android-liblog-dev libbenchmark-dev
               android-platform-frameworks-native-headers clang python3)

missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$p"
    fi
  done
}

ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "run.sh: installing ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    else
      echo "run.sh: missing packages: ${missing[*]}" >&2
      echo "run.sh: not root and sudo is not available; install them with: apt-get install ${missing[*]}" >&2
      exit 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2 || true
  # Another build on the machine may be installing too: wait for its lock.
  if ! "${sudo[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" >&2; then
    echo "run.sh: apt-get could not install: ${missing[*]}" >&2
    exit 1
  fi
}

build() {
  local preset=$1
  ensure_packages "${BASE_PACKAGES[@]}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
}

run_suite() {
  local preset=$1; shift
  build "$preset"
  ctest --preset "$preset" -j "$JOBS" "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  test)  run_suite default "$@" ;;
  asan)  run_suite asan "$@" ;;
  tsan)  run_suite tsan "$@" ;;
  build) build default ;;
  platform)
    # Every unit of the library, the examples and the reference service
    # compiled against the platform's binder headers with Android.bp's flags,
    # and the framework symbols they need checked against those headers.
    build default
    ctest --preset default -L '^platform$' "$@" ;;
  demo)  build default; exec tools/demo/demo.sh build/default/bin ;;
  fuzz)
    # The fuzz targets of the host binder and of the library under libFuzzer
    # (clang, ASan+UBSan) in their own build folder, each for SECONDS
    # (default 60); what they find new is kept in build/fuzz/corpus.
    seconds=${1:-60}
    ensure_packages "${BASE_PACKAGES[@]}" clang libclang-rt-14-dev
    cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_SANITIZE=address -DNIMBREL_BUILD_FUZZ=ON \
      -DNIMBREL_BUILD_BENCH=OFF >/dev/null
    targets=(hub_decoder:hub parcel_read:parcel manager_stub:manager service_stub:service
             client_bridge:client split:split)
    names=("${targets[@]%%:*}")
    cmake --build build/fuzz -j "$JOBS" --target "${names[@]/#/fuzz_}"
    for target in "${targets[@]}"; do
      corpus=${target#*:}
      mkdir -p "build/fuzz/corpus/$corpus"
      build/fuzz/bin/fuzz_${target%%:*} -max_total_time="$seconds" \
        "build/fuzz/corpus/$corpus" "tests/fuzz/corpus/$corpus"
    done ;;
  bench)
    # The suite of bench/ in release mode in its own folder: one table on
    # standard output, the same as TSV in build/release/bench.tsv. Arguments
    # go to nimbrel_bench (--rounds R, --calls N, --quick, --only PARTS).
    ensure_packages "${BASE_PACKAGES[@]}" libsystemd-dev dbus-daemon valgrind
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$JOBS" --target nimbrel_bench hostbinder_bench
    exec build/release/bin/nimbrel_bench --tsv build/release/bench.tsv "$@" ;;
  lint)
    # clang-tidy (checks and reasons in .clang-tidy) and cppcheck over the
    # library, the host binder, the tools, the examples and the benchmarks.
    ensure_packages "${BASE_PACKAGES[@]}" clang-tidy cppcheck
    cmake --preset default >/dev/null
    run-clang-tidy -quiet -p build/default -j "$JOBS" "$PWD/(client|hostbinder|tools|examples|bench)/"
    # duplicateAssignExpression: it takes the successive parcel reads of a
    # stub (a = readInt32(); b = readInt32();) for a copy-paste slip.
    cppcheck --project=build/default/compile_commands.json --quiet -j "$JOBS" \
      --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
      --suppress=missingIncludeSystem --suppress=duplicateAssignExpression \
      --file-filter='client/*' --file-filter='hostbinder/*' --file-filter='tools/*' \
      --file-filter='examples/*' --file-filter='bench/*' \
      --template='{file}:{line}: {severity}: {message} [{id}]'
    echo "lint: clean" ;;
  *)
    echo "usage: ./run.sh demo | test | asan | tsan | fuzz [SECONDS] | bench | lint | build | platform" >&2
    exit 2 ;;
esac
