#!/usr/bin/env bash
# Range-request throughput of GET /api/panel/left/file/stream on the real ombrel beside nginx
# serving the same 100 MB file (or the bench's own sendfile server when nginx is not installed),
# the server's memory while doing so, and the refusal time of a 1 GiB file (over the 100 MB
# stream limit, answered 500 by design).
# Usage: bench/stream_ranges/run.sh [build dir, default build/release] [seconds] [connections]
set -euo pipefail
BUILD=${1:-build/release}
SECS=${2:-5}
CONNS=${3:-4}
BIN="$BUILD/bench/stream_ranges/stream_ranges_bench"
OMBREL=${OMBREL:-$BUILD/ombrel}
for b in "$BIN" "$OMBREL"; do
  [ -x "$b" ] || { echo "build $b first (cmake --build $BUILD --target ombrel stream_ranges_bench)" >&2; exit 1; }
done
NGINX=""
if command -v nginx >/dev/null; then NGINX=$(command -v nginx); elif [ -x /usr/sbin/nginx ]; then NGINX=/usr/sbin/nginx; fi
[ -n "$NGINX" ] || echo "nginx not installed here: the baseline is the bench's own sendfile server"

T=$(mktemp -d); chmod 755 "$T"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

SIZE=104857600
mkdir -p "$T/root" "$T/home" "$T/tmp"
head -c "$SIZE" /dev/urandom > "$T/root/media.bin"
truncate -s 1G "$T/root/big.bin"
chmod -R a+rX "$T/root"

OM_PORT=$(free_port); NGX_PORT=$(free_port)
HOME="$T/home" "$OMBREL" "$OM_PORT" >/dev/null & OM_PID=$!; PIDS+=($OM_PID)
cat > "$T/nginx.conf" <<CONF
worker_processes auto; daemon off; pid $T/nginx.pid; error_log /dev/null;
events { worker_connections 1024; }
http { access_log off; sendfile on; keepalive_requests 1000000; client_body_temp_path $T/tmp; proxy_temp_path $T/tmp;
       fastcgi_temp_path $T/tmp; uwsgi_temp_path $T/tmp; scgi_temp_path $T/tmp;
  server { listen 127.0.0.1:$NGX_PORT; root $T/root; } }
CONF
if [ -n "$NGINX" ]; then
  "$NGINX" -p "$T" -c "$T/nginx.conf" & PIDS+=($!)
  wait_port "$NGX_PORT"
else
  NGX_PORT=0
fi
wait_port "$OM_PORT"

"$BIN" "$OM_PORT" "$OM_PID" "$T/root/media.bin" "$SIZE" "$NGX_PORT" /media.bin "$T/root/big.bin" \
  "$SECS" "$CONNS"
