#!/usr/bin/env bash
# GET /healthz of the desktop router under wrk (keep-alive, 64 connections,
# a few seconds) next to nginx answering `return 200` on the same machine in
# the same run; then the server's RSS with 1,000 idle keep-alive connections.
# Loopback only. Needs the bench build: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/.."
TV4_EXTRA_PACKAGES="wrk nginx-light" bash tools/deps.sh
BIN=build/bench/bench/tv4_bench_desktop_serve
[ -x "$BIN" ] || { echo "build the bench preset first" >&2; exit 1; }
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
THREADS=${THREADS:-4}

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$BIN" "$THREADS" >"$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -1 "$work/port")

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $THREADS;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 '{"status":"ok","app":"Tolvane","version":"0.14.2","port":$nginx_port}'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
sleep 0.5

run() {  # name url
  local out rps p99
  out=$(wrk -t "$THREADS" -c 64 -d "${SECONDS_PER_RUN}s" --latency -H "Host: 127.0.0.1:$port" "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$1 $rps $p99"
}
tv4=$(run tolvane "http://127.0.0.1:$port/healthz")
ngx=$(run nginx "http://127.0.0.1:$nginx_port/healthz")
echo "server   req/s   p99"
echo "$tv4"
echo "$ngx"
python3 - "$tv4" "$ngx" <<'PY'
import sys
def ms(v):
    for unit, f in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
        if v.endswith(unit): return float(v[:-len(unit)]) * f
    return float(v)
a = sys.argv[1].split(); b = sys.argv[2].split()
print(f"ratio req/s tolvane/nginx = {float(a[1]) / float(b[1]):.2f}")
print(f"ratio p99 tolvane/nginx = {ms(a[2]) / ms(b[2]):.2f}")
PY

# RSS with 1,000 idle keep-alive connections, each after one request.
rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss)
python3 - "$port" "$server_pid" <<'PY'
import socket, sys, time
port = int(sys.argv[1]); pid = sys.argv[2]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"}" not in data:
        data += s.recv(4096)
    conns.append(s)
time.sleep(1)
with open(f"/proc/{pid}/status") as f:
    rss = [l.split()[1] for l in f if l.startswith("VmRSS")][0]
print(f"RSS with 1000 idle keep-alive connections: {rss} kB")
PY
echo "RSS before: $before kB"
