#!/usr/bin/env bash
# Requests per second of GET /api/health and GET /api/panel/left/state on the API server, beside
# nginx serving a small static file, measured with wrk in the same run. Installs wrk and nginx
# when missing. Usage: bench/api_server/run.sh [build dir, default build/release]
set -euo pipefail
BUILD=${1:-build/release}
BIN="$BUILD/bench/api_server/api_server_bench"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target api_server_bench)" >&2; exit 1; }
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

T=$(mktemp -d); chmod 755 "$T"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }

API_PORT=$(free_port); NGX_PORT=$(free_port)
"$BIN" "$API_PORT" >/dev/null & PIDS+=($!)
mkdir -p "$T/root" "$T/tmp"; echo '{"status":"ok"}' > "$T/root/health.json"
cat > "$T/nginx.conf" <<CONF
worker_processes auto; daemon off; pid $T/nginx.pid; error_log /dev/null;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path $T/tmp; proxy_temp_path $T/tmp; fastcgi_temp_path $T/tmp;
       uwsgi_temp_path $T/tmp; scgi_temp_path $T/tmp;
  server { listen 127.0.0.1:$NGX_PORT; root $T/root; } }
CONF
/usr/sbin/nginx -p "$T" -c "$T/nginx.conf" & PIDS+=($!)
wait_port "$API_PORT"; wait_port "$NGX_PORT"

rps() { wrk -t4 -c64 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
ngx=$(rps "http://127.0.0.1:$NGX_PORT/health.json")
health=$(rps "http://127.0.0.1:$API_PORT/api/health")
state=$(rps "http://127.0.0.1:$API_PORT/api/panel/left/state")
printf 'nginx static file      %12s req/s\n' "$ngx"
printf 'GET /api/health        %12s req/s  (%.2fx nginx)\n' "$health" "$(echo "$health / $ngx" | bc -l)"
printf 'GET /api/panel/.../state %10s req/s  (%.2fx nginx)\n' "$state" "$(echo "$state / $ngx" | bc -l)"

# Streaming: ranges of a 100 MB file (the largest the stream route serves), sequential 1 MiB and
# random 64 KiB, beside nginx serving the same file; and the server's peak RSS growth meanwhile.
SIZE=104857600
head -c $SIZE /dev/urandom > "$T/root/video.bin"
cat > "$T/seq.lua" <<LUA
local off = 0
request = function()
  local r = "bytes=" .. off .. "-" .. (off + 1048575)
  off = (off + 1048576) % $SIZE
  return wrk.format("GET", nil, {["Range"] = r})
end
LUA
cat > "$T/rand.lua" <<LUA
math.randomseed(7)
request = function()
  local off = math.random(0, $SIZE - 65536)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. off .. "-" .. (off + 65535)})
end
LUA
API_PID=${PIDS[0]}
hwm() { awk '/VmHWM/ {print $2}' /proc/$API_PID/status; }
mbps() { wrk -t4 -c16 -d5s -s "$1" "$2" | awk '/Transfer\/sec/ {v=$2; u=substr(v,length(v)-1); n=v+0; if (u=="GB") n*=1024; if (u=="KB") n/=1024; print n}'; }
# The left side opens local files on the worker (a panel showing the local disk); the right side
# asks the stand-in panel thread first (a panel anywhere else).
STREAM="http://127.0.0.1:$API_PORT/api/panel/left/file/stream?path=$T/root/video.bin"
ASKED="http://127.0.0.1:$API_PORT/api/panel/right/file/stream?path=$T/root/video.bin"
before=$(hwm)
ngx_seq=$(mbps "$T/seq.lua" "http://127.0.0.1:$NGX_PORT/video.bin")
api_seq=$(mbps "$T/seq.lua" "$STREAM")
asked_seq=$(mbps "$T/seq.lua" "$ASKED")
ngx_rand=$(mbps "$T/rand.lua" "http://127.0.0.1:$NGX_PORT/video.bin")
api_rand=$(mbps "$T/rand.lua" "$STREAM")
asked_rand=$(mbps "$T/rand.lua" "$ASKED")
after=$(hwm)
ratio() { echo "$1 / $2" | bc -l; }
printf 'sequential 1 MiB ranges  nginx %8.1f MB/s  api %8.1f MB/s  (%.2fx)  through the panel thread %8.1f MB/s  (%.2fx)\n' \
  "$ngx_seq" "$api_seq" "$(ratio "$api_seq" "$ngx_seq")" "$asked_seq" "$(ratio "$asked_seq" "$ngx_seq")"
printf 'random 64 KiB ranges     nginx %8.1f MB/s  api %8.1f MB/s  (%.2fx)  through the panel thread %8.1f MB/s  (%.2fx)\n' \
  "$ngx_rand" "$api_rand" "$(ratio "$api_rand" "$ngx_rand")" "$asked_rand" "$(ratio "$asked_rand" "$ngx_rand")"
printf 'peak RSS growth while streaming: %d KiB\n' "$((after - before))"
