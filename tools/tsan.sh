#!/usr/bin/env bash
# Builds the tsan preset's test programs that hold the cross-thread tests and runs those tests
# under ThreadSanitizer: the channels, the blocking pool, the HTTP server and its dispatch to
# the panel thread, the terminal's pseudo-terminal, hub and mirror, the back end and the
# providers with their pool jobs, reader threads and tunnel. Any report fails the test (the
# runtime exits with 66). `make test` runs it after the ASan suite; JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="${JOBS:-$(nproc)}"
WERROR="${OM_WERROR:-OFF}"

TARGETS=(common_tests om_platform_tests panel_server_tests virtualfs_tests webserver_app_tests)
# Test suites (the part of a test's name before the dot) that run more than one thread.
SUITES=(
  # common: channels, the blocking pool, the owner-thread check
  Channel Oneshot Broadcast RunBlocking ThreadCheck ThreadCheckDeathTest
  # the pseudo-terminal's reader and writer threads
  SpawnPty
  # the server thread and its workers, the command channel, events, terminal sockets
  ApiServerTest ServerTest H2Test StreamBodyServer BodySinkServer Dispatch Operations RoutesTest
  EventQueueTest NotifierTest WsRegistryTest TermMirror TerminalSocket TerminalExpand
  # providers: pool jobs, download threads, upload connections, the SSH tunnel's thread
  LocalProvider ArchiveProviderTest FtpProvider FtpProviderTransfer FtpProviderVsftpd FtpJobs
  SftpProviderTest SftpTunnelTest SftpSessionTest WebdavTest WebdavJobTest WriteDownload
  # the panel thread's back end and terminal hub
  BackendTest NavigationTest ConnectionsTest TerminalHub UploadSpool
)

cmake --preset tsan -DOM_WERROR="$WERROR" >/dev/null
cmake --build build/tsan -j"$JOBS" --target "${TARGETS[@]}"

cd build/tsan
# A suite renamed or moved would otherwise drop out of this run without a word.
for suite in "${SUITES[@]}"; do
  count="$(ctest -N -R "^${suite}\\." | sed -n 's/^Total Tests: //p')"
  if [ "${count:-0}" -eq 0 ]; then
    echo "tsan.sh: no test of suite ${suite} in build/tsan" >&2
    exit 1
  fi
done
regex="^($(IFS='|'; echo "${SUITES[*]}"))\\."
export TSAN_OPTIONS="suppressions=$PWD/../../tools/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest -R "$regex" -j"$JOBS" --timeout 600 --output-on-failure
