#!/usr/bin/env bash
# Copy, move and upload of big files through the real server, each beside its baseline measured
# in the same run: a 1 GiB copy between two local panels beside `cp` (and `cp` + fsync, since the
# server's copy is durable before it takes the target's name), the move of that file to the other
# panel's folder beside `mv` (it keeps its inode), and a 400 MB upload through
# POST /api/panel/{side}/upload beside `cp` of the same file; for each, the server's peak
# resident growth and its resident memory 5 s after, against idle.
# Usage: bench/transfer/run.sh [build dir, default build/release] [work folder, default a
# fresh one under $TMPDIR or /tmp: put it on the disk to measure]
set -euo pipefail
BUILD=${1:-build/release}
BIN="$BUILD/ombrel"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target ombrel)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

T=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/ombrel-transfer-bench-XXXXXX"); chmod 755 "$T"
PID=""
cleanup() { [ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
now() { date +%s.%N; }
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
# Forgets the peak so far: the next VmHWM is the peak from here on.
reset_peak() { echo 5 > "/proc/$PID/clear_refs"; }
ratio() { echo "$1 / $2" | bc -l; }
since() { echo "$(now) - $1" | bc -l; }
# Seconds `cp` takes to copy $1 (then also fsync the copy when $2 is "sync"); the copy is removed.
time_cp() {
  local s; s=$(now)
  cp "$1" "$T/base/cp.bin"
  if [ "${2:-}" = sync ]; then sync -d "$T/base/cp.bin" 2>/dev/null || sync; fi
  since "$s"
  rm -f "$T/base/cp.bin"; sync
}
api() { curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
          -d "$2" "http://127.0.0.1:$PORT$1"; }

mkdir -p "$T/home" "$T/src" "$T/dst" "$T/base"
PORT=$(free_port)
HOME="$T/home" "$BIN" "$PORT" >/dev/null 2>&1 & PID=$!
wait_port "$PORT"
[ "$(api /api/panel/left/activate "{\"key\":\"$T/src\"}")" = 200 ]
[ "$(api /api/panel/right/activate "{\"key\":\"$T/dst\"}")" = 200 ]
sleep 1
IDLE=$(kib VmRSS)

# --- copy of 1 GiB between local panels ---
GIB=$((1024 * 1024 * 1024))
head -c $GIB /dev/urandom > "$T/src/big.bin"
sync
CP=$(time_cp "$T/src/big.bin")
CP_SYNC=$(time_cp "$T/src/big.bin" sync)

reset_peak; BEFORE=$(kib VmHWM)
s=$(now)
[ "$(api /api/panel/right/copy "{\"src_side\":\"left\",\"paths\":[\"$T/src/big.bin\"]}")" = 200 ]
# The copy appears under its name only once it is complete.
until [ -e "$T/dst/big.bin" ]; do sleep 0.01; done
COPY=$(since "$s")
PEAK_COPY=$(( $(kib VmHWM) - BEFORE ))
cmp -s "$T/src/big.bin" "$T/dst/big.bin" || { echo "copy differs" >&2; exit 1; }
sleep 5
AFTER_COPY=$(( $(kib VmRSS) - IDLE ))
rm -f "$T/dst/big.bin"

# --- move of the same 1 GiB between two folders of one file system, beside mv ---
INODE=$(stat -c %i "$T/src/big.bin")
s=$(now); mv "$T/src/big.bin" "$T/base/mv.bin"; MV=$(since "$s")
mv "$T/base/mv.bin" "$T/src/big.bin"
s=$(now)
[ "$(api /api/panel/right/move "{\"src_side\":\"left\",\"paths\":[\"$T/src/big.bin\"]}")" = 200 ]
until [ ! -e "$T/src/big.bin" ] && [ -e "$T/dst/big.bin" ]; do :; done
MOVE=$(since "$s")
[ "$(stat -c %i "$T/dst/big.bin")" = "$INODE" ] || { echo "the move made a new file" >&2; exit 1; }
rm -f "$T/dst/big.bin"

# --- upload of 400 MB ---
MB400=$((400 * 1000 * 1000))
head -c $MB400 /dev/urandom > "$T/base/up.bin"
sync
CP_UP=$(time_cp "$T/base/up.bin")
reset_peak; BEFORE=$(kib VmHWM)
s=$(now)
# The client sends the file with sendfile, so its own cost (curl alone takes ~3x cp here)
# does not hide the server's.
code=$(python3 - "$PORT" "$T/base/up.bin" "$T/dst/up.bin" <<'PY'
import os, socket, sys, urllib.parse
port, src, dst = int(sys.argv[1]), sys.argv[2], sys.argv[3]
size = os.path.getsize(src)
s = socket.create_connection(("127.0.0.1", port))
s.sendall((f"POST /api/panel/right/upload?path={urllib.parse.quote(dst, safe='')} HTTP/1.1\r\n"
           f"Host: 127.0.0.1:{port}\r\nContent-Length: {size}\r\nConnection: close\r\n\r\n").encode())
with open(src, "rb") as f:
    s.sendfile(f)
answer = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    answer += piece
print(answer.split(b" ", 2)[1].decode())
PY
)
UP=$(since "$s")
[ "$code" = 200 ] || { echo "upload answered $code" >&2; exit 1; }
PEAK_UP=$(( $(kib VmHWM) - BEFORE ))
cmp -s "$T/base/up.bin" "$T/dst/up.bin" || { echo "upload differs" >&2; exit 1; }
sleep 5
AFTER_UP=$(( $(kib VmRSS) - IDLE ))

printf 'copy 1 GiB local->local   %7.2f s   cp %6.2f s   %5.2fx cp   (cp+fsync %6.2f s, %5.2fx)\n' \
  "$COPY" "$CP" "$(ratio "$COPY" "$CP")" "$CP_SYNC" "$(ratio "$COPY" "$CP_SYNC")"
printf '  peak RSS growth          %7d KiB (target < 65536)\n' "$PEAK_COPY"
printf '  RSS 5 s after - idle     %7d KiB (target < 32768)\n' "$AFTER_COPY"
printf 'move 1 GiB, one disk       %7.4f s   mv %6.4f s   %5.2fx mv   (%5.3fx the copy)\n' \
  "$MOVE" "$MV" "$(ratio "$MOVE" "$MV")" "$(ratio "$MOVE" "$COPY")"
printf 'upload 400 MB             %7.2f s   cp %6.2f s   %5.2fx cp\n' \
  "$UP" "$CP_UP" "$(ratio "$UP" "$CP_UP")"
printf '  peak RSS growth          %7d KiB (target < 65536)\n' "$PEAK_UP"
printf '  RSS 5 s after - idle     %7d KiB (target < 32768)\n' "$AFTER_UP"
