#!/usr/bin/env bash
# Builds tests again with sanitizers, each build in a folder of its own beside build/, and runs
# them under CTest; any sanitizer report fails the run. Run it after scripts/test.sh, which
# installs the test clients that some of these tests drive.
#   build-asan/  AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer: every unit
#                test, and the end-to-end tests of the download engine and the companions.
#   build-tsan/  ThreadSanitizer: the unit tests of the concurrent parts (executor, part writer,
#                engine, Ctrl-C watcher, IPC client and its slots, the companions' servers), none
#                of which loads libtorrent (ThreadSanitizer flags libtorrent's own teardown).
# Only the targets those tests need are built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc 2>/dev/null || echo 2)"

# End-to-end tests left out of the AddressSanitizer build: they test what third-party programs
# do (BitTorrent and yt-dlp through zyq_cli, the FTP client against vsftpd, yt-dlp itself).
asan_skipped=(zyq_cli_media_e2e_tests zyq_protocol_ftp_tests zyq_video_e2e_tests)
tsan_targets=(zyq_common_tests zyq_platform_tests zyq_core_tests zyq_core_engine_tests zyq_ipc_tests
              zyq_api_tests zyq_mcp_tests zyq_browser_host_tests zyq_tray_tests)

# cached DIR NAME: NAME's value in DIR's CMake cache, whatever its type; empty when absent.
cached() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

# configure DIR SANITIZERS: a build folder of its own for that -fsanitize= list. -O1 with line
# tables only (-g1) compiles in half the time of -O2 -g, and reports still name files and lines.
# A folder configured otherwise (by hand, or by an older version of this script) is configured
# again with these values, so that its tests run with the sanitizers this script names; its
# other settings (a compiler launcher, say) stay. A generator cannot change in place: a folder
# made with another one starts afresh.
configure() {
  local flags="-O1 -g1 -DNDEBUG"
  if [ -f "$1/CMakeCache.txt" ] && [ "$(cached "$1" CMAKE_GENERATOR)" != Ninja ]; then
    rm -rf "$1/CMakeCache.txt" "$1/CMakeFiles"
  fi
  if [ -f "$1/CMakeCache.txt" ] && [ "$(cached "$1" ZYQ_SANITIZE)" = "$2" ] &&
    [ "$(cached "$1" CMAKE_BUILD_TYPE)" = RelWithDebInfo ] &&
    [ "$(cached "$1" CMAKE_C_FLAGS_RELWITHDEBINFO)" = "$flags" ] &&
    [ "$(cached "$1" CMAKE_CXX_FLAGS_RELWITHDEBINFO)" = "$flags" ]; then
    return 0
  fi
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYQ_SANITIZE="$2" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" >&2
}

# run_tests DIR: runs every test whose program was built (a test program that was not built
# leaves a placeholder test, TARGET_NOT_BUILT, in CTest's list). Fails when a test fails, when
# none is found, when one did not run under CI (scripts/run-ctest.sh), or
# when a report lies in DIR/sanitizer-reports: a program that a test stops with a signal may
# end without the test looking at its status, and its report must fail the run all the same.
run_tests() {
  local reports="$1/sanitizer-reports" status=0
  (cd "$1" && bash "$root/scripts/run-ctest.sh" --output-on-failure --parallel "$jobs" --timeout 600 \
    -E '_NOT_BUILT$') || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      printf '\n==== %s\n' "$report" >&2
      cat "$report" >&2
    done
    echo "sanitizer reports in $reports" >&2
    status=1
  fi
  return "$status"
}

# fresh_reports DIR: an empty DIR/sanitizer-reports; prints the log_path that writes into it.
fresh_reports() {
  rm -rf "$1/sanitizer-reports"
  mkdir -p "$1/sanitizer-reports"
  echo "$1/sanitizer-reports/report"
}

# The sanitizers' settings reach the tests and every program they start. A finding ends the
# program with a non-zero status (the build adds -fno-sanitize-recover=all; ThreadSanitizer
# reports a race and goes on unless halt_on_error is set), and its report goes to a file.
status=0

asan="$root/build-asan"
configure "$asan" address,undefined
asan_targets=()
while IFS= read -r target; do
  [[ " ${asan_skipped[*]} " == *" $target "* ]] || asan_targets+=("$target")
done < <(ninja -C "$asan" -t targets all | sed -n 's/^\(zyq_[a-z0-9_]*_tests\): phony$/\1/p')
ZYQ_BUILD_DIR="$asan" bash "$root/scripts/build.sh" "${asan_targets[@]}"
log="$(fresh_reports "$asan")"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$log" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$log" \
  run_tests "$asan" || status=1

tsan="$root/build-tsan"
configure "$tsan" thread
ZYQ_BUILD_DIR="$tsan" bash "$root/scripts/build.sh" "${tsan_targets[@]}"
log="$(fresh_reports "$tsan")"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$log" \
  run_tests "$tsan" || status=1

exit "$status"
