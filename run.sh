#!/usr/bin/env bash
# One entry point: installs what is missing on Debian 12, builds, and runs.
#   ./run.sh demo          build what it runs, then a narrated session across real processes
#   ./run.sh screen        build what it runs, then the simulated set's screen in a web browser
#   ./run.sh test          build (default preset), run the whole suite, then again with
#                          every call through the hub; one summary of both at the end
#   ./run.sh asan | tsan   the suite under AddressSanitizer+UBSan / ThreadSanitizer
#   ./run.sh fuzz [SECS]   the libFuzzer targets (clang), each for SECS seconds
#   ./run.sh bench         the benchmarks, in release mode
#   ./run.sh lint          clang-tidy and cppcheck
#   ./run.sh platform      the library's units against the platform's own binder headers
#   ./run.sh cross ARCH    build for a set's processor (armhf or arm64) and run the
#                          whole suite under qemu user-mode emulation
#   ./run.sh kernel        the suites that can tell something on the kernel's
#                          binder driver, in a qemu guest of Debian's kernel
#   ./run.sh kernel -- CMD [ARGS]   any command there, on the driver
#   ./run.sh kernel --arch arm64 [-- CMD]   the same in an arm64 guest, for the
#                          arm64 and the armhf builds and the two together
#   ./run.sh build         build only
#   ./run.sh help          this list (also --help)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Packages every build needs; further ones are asked for per command. The
# platform's binder headers, clang and Python are for the platform check of
# the suite (tests/platform); libmicrohttpd (the view's server), cpp-httplib
# (the tests' HTTP client), nlohmann-json and libsystemd (the daemons'
# readiness notice) serve the tools, never the library; help2man and man-db
# keep the manual pages in step with --help and read them.
BASE_PACKAGES=(cmake g++ make pkg-config libgtest-dev libgmock-dev
               android-libutils-dev android-liblog-dev libbenchmark-dev
               android-platform-frameworks-native-headers clang python3
               libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libsystemd-dev help2man
               man-db)

# systemd's systemd-analyze reads the installed units in the package test.
BASE_PACKAGES+=(systemd)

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

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo "$@"
  else
    echo "run.sh: needs root for: $*" >&2
    exit 1
  fi
}

# Makes this machine able to build for and run programs of Debian
# architecture $1 (GNU triplet $2, qemu's name $3): the cross compilers and
# the target's libraries through multiarch, and qemu user-mode emulation
# through binfmt_misc, so that execve of a target program works from any
# process (the tests re-exec themselves and start the hub and the tools).
cross_setup() {
  local arch=$1 triplet=$2 qemu=$3
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
    as_root apt-get update -qq >&2 || true
  fi
  ensure_packages "${BASE_PACKAGES[@]}" "g++-$triplet" qemu-user-static \
    "android-libutils-dev:$arch" "android-liblog-dev:$arch" "libgtest-dev:$arch" "libgmock-dev:$arch" \
    "libcpp-httplib-dev:$arch" "libmicrohttpd-dev:$arch" "libsystemd-dev:$arch"

  # Debian's libbacktrace, which libutils needs, looks for 7z.so in the
  # android/ folder of its own architecture. The target's p7zip-full cannot
  # be installed beside the host's, so its 7z.so is taken out of the package.
  local android=/usr/lib/$triplet/android
  if [ ! -e "$android/7z.so" ]; then
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "p7zip-full:$arch" >&2)
    dpkg -x "$tmp"/p7zip-full_*.deb "$tmp/root"
    as_root install -m 644 "$tmp/root/usr/lib/p7zip/7z.so" "$android/7z.so"
    rm -rf "$tmp"
  fi

  # Debian's registration of the static qemu: O (open the program for the
  # interpreter), P (keep argv[0]) and F (the interpreter opened now, so it
  # works in any mount namespace). It only ever matches the target's ELF
  # header, so native programs are untouched.
  local misc=/proc/sys/fs/binfmt_misc entry
  entry=$misc/qemu-$qemu
  [ -e "$misc/register" ] || as_root mount -t binfmt_misc binfmt_misc "$misc"
  if [ -e "$entry" ] && ! grep -q '^flags: .*F' "$entry"; then
    as_root sh -c "echo -1 > '$entry'"
  fi
  [ -e "$entry" ] || as_root sh -c "cat '/usr/lib/binfmt.d/qemu-$qemu.conf' > '$misc/register'"
  grep -qx enabled "$entry" || as_root sh -c "echo 1 > '$entry'"
}

build() {
  local preset=$1
  ensure_packages "${BASE_PACKAGES[@]}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
}

# The commands and what each does: the comment at the top of this file.
usage_text() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
}

# Only the programs a command runs, with one line for the whole build; the
# build's own output goes to a log, shown when the build fails.
build_quietly() {
  local preset=$1; shift
  ensure_packages "${BASE_PACKAGES[@]}"
  local log=build/$preset-quiet-build.log started=$SECONDS
  mkdir -p build
  echo "run.sh: building $* (log: $log)" >&2
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$JOBS" --target "$@"; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "run.sh: the build failed; the whole log is $log" >&2
    exit 1
  fi
  echo "run.sh: built in $((SECONDS - started)) s" >&2
}

# "N% tests passed, F tests failed out of T" of a ctest log, or what it said last.
ctest_summary() {
  grep -E 'tests passed|No tests were found' "$1" | tail -n 1 || tail -n 1 "$1"
}

# The emulator, the initramfs' shell and its packer for ./run.sh kernel.
KERNEL_PACKAGES=(qemu-system-x86 busybox-static cpio)
# The arm64 guest's emulator and the builder of its root (busybox and the
# kernel are its arm64 packages, fetched and unpacked, never installed).
ARM_KERNEL_PACKAGES=(qemu-system-arm mmdebstrap arch-test cpio)

# The arm64 and armhf cross builds for the arm64 guest.
arm_builds() {
  cross_setup arm64 aarch64-linux-gnu aarch64
  cross_setup armhf arm-linux-gnueabihf arm
  ensure_packages "${ARM_KERNEL_PACKAGES[@]}"
  build cross-arm64
  build cross-armhf
}

# Debian's Chromium for the view's browser test; where it cannot be
# installed, that test says so and skips.
BROWSER_PACKAGES=(chromium chromium-driver)
ensure_browser() {
  ( ensure_packages "${BROWSER_PACKAGES[@]}" ) ||
    echo "run.sh: no Chromium; the browser test of the view will be skipped" >&2
}

# ctest names the tests it skipped but not why; each test said why in its
# own output, which the log of the last run keeps. gtest writes the reason
# between "FILE:LINE: Skipped" and "[  SKIPPED ]".
skip_reasons() {
  local log=build/$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  local reasons
  reasons=$(awk '
    /^[0-9]+\/[0-9]+ Test: / {
      split($1, n, "/"); id = n[1]; name = $0
      sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  # GetParam\(\).*/, "", name)
      reason = ""; inside = 0; script = 0; next
    }
    /: Skipped$/ { inside = 1; next }
    /^\[  SKIPPED \]/ { inside = 0; next }
    inside { reason = reason (reason == "" ? "" : " ") $0; next }
    # A script test skips with its SKIP_RETURN_CODE, which this log calls
    # passed; it says why on a line of its own: "skipped: ...".
    /^skipped: / { reason = substr($0, 10); script = 1; next }
    /^Test Passed\.$/ && script {
      printf "\t%s - %s: %s\n", id, name, reason; script = 0; next
    }
    /^Skip regular expression found in output/ || /^Test Skipped/ {
      printf "\t%s - %s: %s\n", id, name, (reason == "" ? "(the test gave no reason)" : reason)
    }' "$log" | sort -n)
  [ -z "$reasons" ] || printf 'Why they were skipped:\n%s\n' "$reasons"
}

# ctest with the preset, then the reasons for what it skipped.
run_ctest() {
  local preset=$1 status=0; shift
  ctest --preset "$preset" "$@" || status=$?
  skip_reasons "$preset"
  return $status
}

run_suite() {
  local preset=$1; shift
  build "$preset"
  ensure_browser
  run_ctest "$preset" -j "$JOBS" "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  test)  first=build/default/test-first-pass.log second=build/default/test-second-pass.log
         status=0
         mkdir -p build/default
         run_suite default "$@" 2>&1 | tee "$first" || status=$?
         # Calls that cannot go on a lane still cross the hub: the suites of
         # the host binder and the library run again with every call there.
         if [ $# -eq 0 ]; then
           second_status=0
           HOSTBINDER_DIRECT=0 run_ctest default -j "$JOBS" \
             -L '^(hostbinder|security|soak|client|ipc|capi)$' 2>&1 | tee "$second" || second_status=$?
           [ "$status" -ne 0 ] || status=$second_status
         fi
         # Each pass ends with its own summary; this one is for both.
         echo
         echo "test: the whole suite:                     $(ctest_summary "$first")"
         if [ $# -eq 0 ]; then
           echo "test: again with every call through the hub: $(ctest_summary "$second")"
         fi
         echo "test: $([ "$status" -eq 0 ] && echo "both passes passed" || echo "FAILED (status $status); the passes' logs: $first, $second")"
         exit "$status" ;;
  asan)  run_suite asan "$@" ;;
  tsan)  run_suite tsan "$@" ;;
  build) build default ;;
  kernel)
    if [ "${1:-}" = --arch ]; then
      [ $# -ge 2 ] || { echo "usage: ./run.sh kernel --arch x86-64|arm64 [...]" >&2; exit 2; }
      arch=$2; shift 2
    else
      arch=x86-64
    fi
    case "$arch" in
      x86-64|amd64) ;;
      arm64)
        # An arm64 guest of Debian's arm64 kernel runs both ARM builds from
        # an arm64 root, the project's folder seen at its own path.
        arm_builds
        export NIMBREL_GUEST_ARCH=arm64
        if [ "${1:-}" = -- ]; then
          shift
          [ $# -gt 0 ] || { echo "usage: ./run.sh kernel --arch arm64 [ctest arguments] | ./run.sh kernel --arch arm64 -- COMMAND [ARGS]" >&2; exit 2; }
          exec tools/kernel/guest.sh --context-manager -- "$@"
        fi
        # The guest's root first (once, a minute or two), outside the bound of the runner's test.
        tools/kernel/root.sh build/kernel/root-arm64
        if [ $# -eq 0 ]; then
          NIMBREL_GUEST_RUNNER_TEST=1 ctest --preset cross-arm64 -L '^kernel$' --output-on-failure
        fi
        exec tools/kernel/guest.sh -- tools/kernel/abis.sh "$@" ;;
      *) echo "usage: ./run.sh kernel [--arch x86-64|arm64] [ctest arguments | -- COMMAND [ARGS]]" >&2; exit 2 ;;
    esac
    # A guest of Debian's own kernel, whose binder driver is a module, runs
    # the default build from this machine's root (tools/kernel/guest.sh).
    ensure_packages "${BASE_PACKAGES[@]}" "${KERNEL_PACKAGES[@]}"
    build default
    if [ "${1:-}" = -- ]; then
      shift
      [ $# -gt 0 ] || { echo "usage: ./run.sh kernel [ctest arguments] | ./run.sh kernel -- COMMAND [ARGS]" >&2; exit 2; }
      exec tools/kernel/guest.sh --context-manager -- "$@"
    fi
    # The runner's own promises first (status, output, bounds), from outside.
    if [ $# -eq 0 ]; then
      NIMBREL_GUEST_RUNNER_TEST=1 ctest --preset default -L '^kernel$' --output-on-failure
    fi
    exec tools/kernel/guest.sh -- tools/kernel/suite.sh build/default "$@" ;;
  cross)
    # The library, the host binder, the tools and the whole suite built for
    # a set's processor in build/cross-ARCH, and the suite run under qemu.
    arch=${1:-}
    [ $# -gt 0 ] && shift
    case "$arch" in
      armhf) cross_setup armhf arm-linux-gnueabihf arm ;;
      arm64) cross_setup arm64 aarch64-linux-gnu aarch64 ;;
      *) echo "usage: ./run.sh cross armhf|arm64 [ctest arguments]" >&2; exit 2 ;;
    esac
    started=$SECONDS
    build "cross-$arch"
    built=$SECONDS
    status=0
    run_ctest "cross-$arch" -j "$JOBS" "$@" || status=$?
    echo "cross $arch: built in $((built - started)) s, suite in $((SECONDS - built)) s on $JOBS cores" >&2
    exit $status ;;
  platform)
    # Every unit of the library, the examples and the reference service
    # compiled against the platform's binder headers with Android.bp's flags,
    # and the framework symbols they need checked against those headers.
    build default
    run_ctest default -L '^platform$' "$@" ;;
  # The demo takes a picture of the view only where Chromium already is, so
  # its first run installs nothing more.
  demo)  build_quietly default hbinderd hbinder nimbrel-sim nimbrelctl
         DEMO_SCREENSHOT=$PWD/build/demo-screen.png exec tools/demo/demo.sh build/default/bin ;;
  screen) build_quietly default hbinderd nimbrel-sim nimbrelctl; ensure_browser
          exec tools/demo/screen.sh build/default/bin "$@" ;;
  help|--help|-h)
    usage_text ;;
  fuzz)
    # The fuzz targets of the host binder and of the library under libFuzzer
    # (clang, ASan+UBSan) in their own build folder, each for SECONDS
    # (default 60); what they find new is kept in build/fuzz/corpus.
    seconds=${1:-60}
    ensure_packages "${BASE_PACKAGES[@]}" clang libclang-rt-14-dev
    cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBREL_SANITIZE=address -DNIMBREL_BUILD_FUZZ=ON \
      -DNIMBREL_BUILD_BENCH=OFF >/dev/null
    targets=(hub_decoder:hub parcel_read:parcel lane_reader:lane manager_stub:manager
             service_stub:service client_bridge:client split:split)
    names=("${targets[@]%%:*}")
    cmake --build build/fuzz -j "$JOBS" --target "${names[@]/#/fuzz_}"
    for target in "${targets[@]}"; do
      corpus=${target#*:}
      mkdir -p "build/fuzz/corpus/$corpus"
      flags=()
      # The lane reader's library threads come and go by the thousand; once
      # thread ids come round again, this LeakSanitizer may take a live thread
      # for an ended one of the same id and report what only it holds. Its
      # leaks are looked for at exit, when only early threads are left.
      [ "${target%%:*}" = lane_reader ] && flags=(-detect_leaks=0)
      build/fuzz/bin/fuzz_${target%%:*} -max_total_time="$seconds" "${flags[@]}" \
        "build/fuzz/corpus/$corpus" "tests/fuzz/corpus/$corpus"
    done ;;
  bench)
    # The suite of bench/ in release mode in its own folder: one table on
    # standard output, the same as TSV in build/release/bench.tsv. Arguments
    # go to nimbrel_bench (--rounds R, --calls N, --quick, --only PARTS,
    # --arch arm64 for the driver part in an arm64 guest beside the x86-64 one).
    ensure_packages "${BASE_PACKAGES[@]}" "${KERNEL_PACKAGES[@]}" libsystemd-dev dbus-daemon valgrind
    # --arch arm64: the driver part in an arm64 guest too, with the arm64 build's bench_driver.
    prev=
    for a in "$@"; do
      [ "$prev" = --arch ] && [ "$a" = arm64 ] && { arm_builds; break; }
      prev=$a
    done
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$JOBS" --target nimbrel_bench hostbinder_bench bench_driver
    exec build/release/bin/nimbrel_bench --tsv build/release/bench.tsv "$@" ;;
  lint)
    # clang-tidy (checks and reasons in .clang-tidy) and cppcheck over the
    # library, the pool starter, the host binder, the tools, the examples and
    # the benchmarks.
    ensure_packages "${BASE_PACKAGES[@]}" clang-tidy cppcheck
    cmake --preset default >/dev/null
    run-clang-tidy -quiet -p build/default -j "$JOBS" "$PWD/(client|pool|hostbinder|tools|examples|bench)/"
    # duplicateAssignExpression: it takes the successive parcel reads of a
    # stub (a = readInt32(); b = readInt32();) for a copy-paste slip.
    cppcheck --project=build/default/compile_commands.json --quiet -j "$JOBS" \
      --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
      --suppress=missingIncludeSystem --suppress=duplicateAssignExpression \
      --file-filter='client/*' --file-filter='pool/*' --file-filter='hostbinder/*' --file-filter='tools/*' \
      --file-filter='examples/*' --file-filter='bench/*' \
      --template='{file}:{line}: {severity}: {message} [{id}]'
    echo "lint: clean" ;;
  *)
    if [ -z "$cmd" ]; then
      echo "run.sh: no command given (./run.sh help lists them)" >&2
    else
      echo "run.sh: unknown command $cmd (./run.sh help lists them)" >&2
    fi
    echo "usage: ./run.sh demo | screen | test | asan | tsan | fuzz [SECONDS] | bench | lint | build | platform | cross armhf|arm64 | kernel [-- CMD] | help" >&2
    exit 2 ;;
esac
