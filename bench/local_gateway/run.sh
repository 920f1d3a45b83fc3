#!/usr/bin/env bash
# Loopback benchmark of the local gateway against the mock model upstream
# called directly and through nginx as a reverse proxy (proxy_buffering off,
# HTTP/1.1 keep-alive to the upstream). Every address is 127.0.0.1; every wrk
# run is bounded in seconds. Installs nginx and wrk from Debian when missing.
#
#   bash bench/local_gateway/run.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS="${1:-5}"
THREADS=4

need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
command -v wrk >/dev/null || need+=(wrk)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-remove "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

# A release build of the two helper programs (they live in the test tree).
BUILD=build/bench-gateway
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV4_BUILD_TESTS=ON -DTV4_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j4 --target tv4_mock_upstream_server tv4_gateway_runner >/dev/null
BIN="$BUILD/tests"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The mock prints its port and serves until its stdin closes.
mkfifo "$WORK/mock.in"
"$BIN/tv4_mock_upstream_server" <"$WORK/mock.in" >"$WORK/mock.out" &
PIDS+=($!)
exec 7>"$WORK/mock.in"
for _ in $(seq 50); do [ -s "$WORK/mock.out" ] && break; sleep 0.1; done
MOCK_PORT="$(head -n1 "$WORK/mock.out")"

mkfifo "$WORK/gw.in"
"$BIN/tv4_gateway_runner" "http://127.0.0.1:$MOCK_PORT" "$THREADS" <"$WORK/gw.in" >"$WORK/gw.out" &
PIDS+=($!)
exec 8>"$WORK/gw.in"
for _ in $(seq 50); do [ "$(wc -l <"$WORK/gw.out")" -ge 2 ] && break; sleep 0.1; done
GW_PORT="$(sed -n 1p "$WORK/gw.out")"
GW_PID="${PIDS[-1]}"
TOKEN="$(sed -n 2p "$WORK/gw.out")"

NG_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo 18080)"
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<NGX
worker_processes $THREADS;
error_log $WORK/nginx/logs/error.log warn;
pid $WORK/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  upstream mock { server 127.0.0.1:$MOCK_PORT; keepalive 128; }
  server {
    listen 127.0.0.1:$NG_PORT;
    client_max_body_size 32m;
    location / {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
NGX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' 2>"$WORK/nginx/stderr" &
PIDS+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/v1/models" && break; sleep 0.1; done

DIRECT="http://127.0.0.1:$MOCK_PORT"
GATEWAY="http://127.0.0.1:$GW_PORT"
PROXY="http://127.0.0.1:$NG_PORT"

# wrk request scripts: a small JSON POST, and a streamed one (20 events, 5 ms apart).
cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "$TOKEN"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.body = '{"model":"claude-sonnet-4-5","max_tokens":1024,"messages":[{"role":"user","content":"hello"}]}'
LUA
cat >"$WORK/sse.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "$TOKEN"
wrk.headers["x-mock-events"] = "20"
wrk.headers["x-mock-delay-ms"] = "5"
wrk.body = '{"model":"claude-sonnet-4-5","max_tokens":1024,"stream":true,"messages":[{"role":"user","content":"hello"}]}'
LUA

# Prints "rps p50_us p99_us" of one wrk run.
run_wrk() {
  local script="$1" conns="$2" url="$3" threads=$THREADS
  [ "$conns" -lt "$threads" ] && threads="$conns"
  wrk -t"$threads" -c"$conns" -d"${SECS}s" --timeout 10s --latency -s "$WORK/$script" "$url/v1/messages" |
    awk '
      function us(v) {
        if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
        if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
        if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
        return v
      }
      /^ +50%/ { p50 = us($2) } /^ +99%/ { p99 = us($2) } /^Requests\/sec/ { rps = $2 }
      END { printf "%.0f %.0f %.0f\n", rps, p50, p99 }'
}

# Median time to the first body byte of a streamed answer whose first event
# comes after 20 ms, over 40 calls (curl's time_starttransfer), in microseconds.
ttfb() {
  local url="$1"
  for _ in $(seq 40); do
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -X POST "$url/v1/messages" \
      -H "x-api-key: $TOKEN" -H 'content-type: application/json' -H 'x-mock-delay-ms: 20' -H 'x-mock-events: 1' \
      -d '{"model":"m","max_tokens":1024,"stream":true,"messages":[]}'
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.0f\n", v[int((NR + 1) / 2)] * 1000000 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

echo "Loopback, ${SECS}s per run, $THREADS wrk threads; gateway and nginx with $THREADS I/O threads/workers."
echo
printf '%-26s %-8s %10s %10s %10s %12s %12s %10s %10s\n' case target req/s p50_us p99_us "+p50_us" "+p99_us" rps/direct rps/nginx
for case_line in "small POST:post.lua:1" "small POST:post.lua:64" "SSE stream:sse.lua:1" "SSE stream:sse.lua:64" \
  "500 SSE streams:sse.lua:500"; do
  IFS=: read -r name script conns <<<"$case_line"
  read -r d_rps d_p50 d_p99 <<<"$(run_wrk "$script" "$conns" "$DIRECT")"
  read -r g_rps g_p50 g_p99 <<<"$(run_wrk "$script" "$conns" "$GATEWAY")"
  read -r n_rps n_p50 n_p99 <<<"$(run_wrk "$script" "$conns" "$PROXY")"
  label="$name, $conns conn"
  printf '%-26s %-8s %10s %10s %10s %12s %12s %10s %10s\n' "$label" direct "$d_rps" "$d_p50" "$d_p99" - - - -
  printf '%-26s %-8s %10s %10s %10s %12s %12s %10s %10s\n' "$label" gateway "$g_rps" "$g_p50" "$g_p99" \
    $((g_p50 - d_p50)) $((g_p99 - d_p99)) "$(ratio "$g_rps" "$d_rps")" "$(ratio "$g_rps" "$n_rps")"
  printf '%-26s %-8s %10s %10s %10s %12s %12s %10s %10s\n' "$label" nginx "$n_rps" "$n_p50" "$n_p99" \
    $((n_p50 - d_p50)) $((n_p99 - d_p99)) "$(ratio "$n_rps" "$d_rps")" 1.00
done
echo
d_t="$(ttfb "$DIRECT")"
g_t="$(ttfb "$GATEWAY")"
n_t="$(ttfb "$PROXY")"
echo "Time to first streamed byte (median of 40, first event after 20 ms):"
echo "  direct ${d_t} us, gateway ${g_t} us (+$((g_t - d_t)) us), nginx ${n_t} us (+$((n_t - d_t)) us)"

# Memory of the gateway while 100 MB stream through it to a reader that takes
# its time (curl limited to 50 MB/s).
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$GW_PID/status"; }
before="$(rss)"
curl -s -o /dev/null --limit-rate 50M -H "x-api-key: $TOKEN" -H "x-mock-bytes: $((100 * 1024 * 1024))" \
  "$GATEWAY/v1/models" &
CURL_PID=$!
peak="$before"
while kill -0 "$CURL_PID" 2>/dev/null; do
  now="$(rss)"
  [ "$now" -gt "$peak" ] && peak="$now"
  sleep 0.1
done
echo "Gateway RSS while 100 MB stream through: before ${before} KiB, peak ${peak} KiB (+$((peak - before)) KiB)"
