#!/usr/bin/env bash
# SFTP transfers through the real server beside OpenSSH's own client, in the same run and
# against the same two sshd on loopback (A serves the files, B is the tunnel host):
#   - a download (remote panel -> local panel copy) and an upload (local -> remote) of a
#     300 MiB file through the SSH tunnel, beside `sftp -J B` get and put;
#   - the same directly, beside plain `sftp`.
# Each figure is the median of RUNS runs (3); the ratio is ours / OpenSSH's.
# Usage: bench/sftp_tunnel/run.sh [build dir, default build/release] [MiB, default 300]
set -euo pipefail
BUILD=${1:-build/release}
MIB=${2:-300}
RUNS=${RUNS:-3}
BIN="$BUILD/ombrel"
[ -x "$BIN" ] || { echo "build $BIN first (cmake --build $BUILD --target ombrel)" >&2; exit 1; }
for tool in curl sftp ssh-keygen /usr/sbin/sshd; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-sftp-bench-XXXXXX"); chmod 755 "$T"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$T"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { echo "$1 / $2" | bc -l; }
# Waits until file $1 exists with $2 bytes.
wait_size() { until [ -e "$1" ] && [ "$(stat -c %s "$1")" = "$2" ]; do sleep 0.005; done; }

mkdir -p /run/sshd "$T/keys" "$T/home/.ssh" "$T/remote" "$T/local"
chmod 700 "$T/home/.ssh"
ssh-keygen -q -t ed25519 -N '' -f "$T/keys/id"
start_sshd() {  # $1 name, $2 port
  ssh-keygen -q -t ed25519 -N '' -f "$T/keys/host_$1"
  cat > "$T/sshd_$1.conf" <<EOF
Port $2
ListenAddress 127.0.0.1
HostKey $T/keys/host_$1
PidFile $T/sshd_$1.pid
AuthorizedKeysFile $T/keys/id.pub
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
AllowTcpForwarding yes
Subsystem sftp internal-sftp
EOF
  /usr/sbin/sshd -D -e -f "$T/sshd_$1.conf" 2>"$T/sshd_$1.log" & PIDS+=($!)
  wait_port "$2"
  echo "[127.0.0.1]:$2 $(cut -d' ' -f1,2 "$T/keys/host_$1.pub")" >> "$T/home/.ssh/known_hosts"
}
A_PORT=$(free_port); start_sshd a "$A_PORT"
B_PORT=$(free_port); start_sshd b "$B_PORT"
cat > "$T/ssh_config" <<EOF
Host *
  User root
  IdentityFile $T/keys/id
  UserKnownHostsFile $T/home/.ssh/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
EOF

SIZE=$((MIB * 1024 * 1024))
head -c "$SIZE" /dev/urandom > "$T/source.bin"

# --- OpenSSH: sftp get and put, with and without -J ---
sftp_run() {  # $1: "get" or "put"; the rest: extra sftp options
  local what=$1; shift
  rm -f "$T/local/got.bin" "$T/remote/put.bin"
  if [ "$what" = get ]; then
    cp "$T/source.bin" "$T/remote/big.bin"; sync
    echo "get $T/remote/big.bin $T/local/got.bin" > "$T/batch"
  else
    echo "put $T/source.bin $T/remote/put.bin" > "$T/batch"
  fi
  local s; s=$(now)
  sftp -q -F "$T/ssh_config" "$@" -P "$A_PORT" -b "$T/batch" 127.0.0.1 >/dev/null
  since "$s"
}

# --- ours: a copy between the local panel and the SFTP panel ---
PORT=$(free_port)
HOME="$T/home" "$BIN" "$PORT" >"$T/ombrel.log" 2>"${OMBREL_STDERR:-/dev/null}" & PIDS+=($!)
wait_port "$PORT"
api() {
  local code
  code=$(curl -s -o "$T/api.out" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
           -d "$2" "http://127.0.0.1:$PORT$1")
  [ "$code" = 200 ] || { echo "$1 answered $code: $(cat "$T/api.out")" >&2; exit 1; }
}
connect() {  # $1: true for the tunnel
  local tunnel=""
  if [ "$1" = true ]; then
    tunnel=",\"use_tunnel\":true,\"tunnel_host\":\"127.0.0.1\",\"tunnel_port\":$B_PORT,\"tunnel_user\":\"root\",\"tunnel_auth_type\":\"key\",\"tunnel_key_path\":\"$T/keys/id\""
  fi
  api /api/connect "{\"side\":\"right\",\"connection\":{\"name\":\"bench\",\"protocol\":\"sftp\",\"host\":\"127.0.0.1\",\"port\":$A_PORT,\"user\":\"root\",\"auth_type\":\"key\",\"key_path\":\"$T/keys/id\",\"remote_path\":\"$T/remote\"$tunnel}}"
}
api /api/panel/left/activate "{\"key\":\"$T/local\"}"
ours_run() {  # $1: "get" or "put"
  rm -f "$T/local/big.bin" "$T/remote/source.bin"
  local s
  if [ "$1" = get ]; then
    cp "$T/source.bin" "$T/remote/big.bin"; sync
    api /api/panel/right/refresh '{}'
    s=$(now)
    api /api/panel/left/copy "{\"src_side\":\"right\",\"paths\":[\"$T/remote/big.bin\"]}"
    wait_size "$T/local/big.bin" "$SIZE"
  else
    s=$(now)
    api /api/panel/right/copy "{\"src_side\":\"left\",\"paths\":[\"$T/source.bin\"]}"
    wait_size "$T/remote/source.bin" "$SIZE"
  fi
  since "$s"
}

measure() {  # $1 label, $2 "tunnel" or "direct"
  local kind=$2 get_o=() put_o=() base_opts=()
  [ "$kind" = tunnel ] && base_opts=(-J "root@127.0.0.1:$B_PORT")
  connect "$([ "$kind" = tunnel ] && echo true || echo false)"
  for _ in $(seq "$RUNS"); do
    get_o+=("$(ours_run get)")
    put_o+=("$(ours_run put)")
  done
  local get_s=() put_s=()
  for _ in $(seq "$RUNS"); do
    get_s+=("$(sftp_run get "${base_opts[@]}")")
    put_s+=("$(sftp_run put "${base_opts[@]}")")
  done
  local og os pg ps
  og=$(median "${get_o[@]}"); os=$(median "${get_s[@]}")
  pg=$(median "${put_o[@]}"); ps=$(median "${put_s[@]}")
  local base="sftp"; [ "$kind" = tunnel ] && base="sftp -J"
  printf '%-28s ours %7.2f s   %-8s %7.2f s   ratio %6.2f\n' "$1 download ($MIB MiB)" "$og" "$base" "$os" "$(ratio "$og" "$os")"
  printf '%-28s ours %7.2f s   %-8s %7.2f s   ratio %6.2f\n' "$1 upload ($MIB MiB)" "$pg" "$base" "$ps" "$(ratio "$pg" "$ps")"
}

measure "tunnel" tunnel
measure "direct" direct
