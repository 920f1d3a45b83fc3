#!/usr/bin/env bash
# Loopback benchmark of the local gateway against a model upstream on epoll
# (bench/local_gateway/upstream_main.cpp) called directly and through nginx
# as a reverse proxy (proxy_buffering off, HTTP/1.1 keep-alive to the
# upstream), all in one run: added latency of small
# POSTs at 1 and 64 connections, CPU per request, large request bodies, the
# first streamed byte alone and with 200 streams at once, the desktop server's
# GET /healthz against nginx's `return 200`, and memory per idle keep-alive
# connection. The direct call and the targets take turns, round after round,
# so that a change in the machine's state, and the place in the turn, weigh on
# all of them alike: rounds of wrk runs start one further along each time,
# rounds of single calls take an order drawn for that round.
# Every address is 127.0.0.1; every wrk run is bounded in seconds.
# Installs nginx and wrk from Debian when missing.
#
#   bash bench/local_gateway/run.sh [seconds per run, default 2] [earlier build]
#
# With an earlier build (a directory holding tests/tv4_gateway_runner and
# bench/tv4_bench_desktop_serve copied from a release build before a change),
# that gateway and desktop server run beside the current ones against the same
# upstream, and its ratios are printed next to theirs.
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS="${1:-2}"
BEFORE="${2:-}"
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
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV4_BUILD_TESTS=ON -DTV4_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j4 --target tv4_bench_upstream tv4_gateway_runner tv4_bench_desktop_serve >/dev/null
BIN="$BUILD/tests"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The upstream prints its port and serves until its stdin closes. Not the
# tests' mock: that one parses each body and starts a thread per connection,
# and that work moved from round to round by more than the proxies differed.
mkfifo "$WORK/upstream.in"
"$BUILD/bench/tv4_bench_upstream" <"$WORK/upstream.in" >"$WORK/upstream.out" &
PIDS+=($!)
exec 7>"$WORK/upstream.in"
for _ in $(seq 50); do [ -s "$WORK/upstream.out" ] && break; sleep 0.1; done
UPSTREAM_PORT="$(head -n1 "$WORK/upstream.out")"

# A gateway runner prints its port and token and serves until its stdin
# closes; sets STARTED_PORT, STARTED_TOKEN and STARTED_PID.
start_gateway() {
  local bin="$1" name="$2" fd
  mkfifo "$WORK/$name.in"
  "$bin" "http://127.0.0.1:$UPSTREAM_PORT" "$THREADS" <"$WORK/$name.in" >"$WORK/$name.out" &
  PIDS+=($!)
  STARTED_PID=$!
  exec {fd}>"$WORK/$name.in"
  for _ in $(seq 50); do [ "$(wc -l <"$WORK/$name.out")" -ge 2 ] && break; sleep 0.1; done
  STARTED_PORT="$(sed -n 1p "$WORK/$name.out")"
  STARTED_TOKEN="$(sed -n 2p "$WORK/$name.out")"
}

start_gateway "$BIN/tv4_gateway_runner" gw
GW_PORT="$STARTED_PORT" GW_PID="$STARTED_PID" TOKEN="$STARTED_TOKEN"

TARGETS=(gateway nginx)
if [ -n "$BEFORE" ]; then
  start_gateway "$BEFORE/tests/tv4_gateway_runner" gwb
  GWB_PORT="$STARTED_PORT" GWB_PID="$STARTED_PID" GWB_TOKEN="$STARTED_TOKEN"
  TARGETS=(before gateway nginx)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
NG_PORT="$(free_port)"
NG_HEALTH_PORT="$(free_port)"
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
  upstream model { server 127.0.0.1:$UPSTREAM_PORT; keepalive 128; }
  server {
    listen 127.0.0.1:$NG_HEALTH_PORT;
    location / { return 200 '{"status":"ok","app":"Tolvane","version":"0.14.2","port":$NG_HEALTH_PORT}'; }
  }
  server {
    listen 127.0.0.1:$NG_PORT;
    client_max_body_size 32m;
    location / {
      proxy_pass http://model;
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
NG_PID=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/v1/models" && break; sleep 0.1; done

# The desktop server's router, for GET /healthz.
"$BUILD/bench/tv4_bench_desktop_serve" "$THREADS" >"$WORK/desk.out" &
PIDS+=($!)
DESK_PID=$!
for _ in $(seq 50); do [ -s "$WORK/desk.out" ] && break; sleep 0.1; done
DESK_PORT="$(head -n1 "$WORK/desk.out")"

if [ -n "$BEFORE" ]; then
  "$BEFORE/bench/tv4_bench_desktop_serve" "$THREADS" >"$WORK/deskb.out" &
  PIDS+=($!)
  DESKB_PID=$!
  for _ in $(seq 50); do [ -s "$WORK/deskb.out" ] && break; sleep 0.1; done
  DESKB_PORT="$(head -n1 "$WORK/deskb.out")"
fi

DIRECT="http://127.0.0.1:$UPSTREAM_PORT"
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

# Request bodies of 48 KB, 512 KB and 4 MB (one JSON message), each in its own script.
for kb in 48 512 4096; do
  python3 - "$kb" "$WORK/body$kb.json" <<'PY'
import json, sys
kb, path = int(sys.argv[1]), sys.argv[2]
text = ("lorem ipsum dolor sit amet, " * (kb * 1024 // 28 + 1))[: kb * 1024 - 120]
open(path, "w").write(json.dumps({"model": "claude-sonnet-4-5", "max_tokens": 1024,
                                  "messages": [{"role": "user", "content": text}]}))
PY
  cat >"$WORK/body$kb.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "$TOKEN"
local f = io.open("$WORK/body$kb.json", "rb")
wrk.body = f:read("*a")
f:close()
LUA
done
# The earlier gateway has a token of its own.
if [ -n "$BEFORE" ]; then
  for f in post sse body48 body512 body4096; do
    sed "s/$TOKEN/$GWB_TOKEN/" "$WORK/$f.lua" >"$WORK/before_$f.lua"
  done
fi

# Prints "rps p50_us p99_us requests" of one wrk run.
run_wrk() {
  local script="$1" conns="$2" url="$3" path="${4:-/v1/messages}" threads=$THREADS
  [ "$conns" -lt "$threads" ] && threads="$conns"
  local args=(-t"$threads" -c"$conns" -d"${SECS}s" --timeout 10s --latency)
  [ -n "$script" ] && args+=(-s "$WORK/$script")
  wrk "${args[@]}" "$url$path" |
    awk '
      function us(v) {
        if (v ~ /us$/) { sub(/us$/, "", v); return v + 0 }
        if (v ~ /ms$/) { sub(/ms$/, "", v); return v * 1000 }
        if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000000 }
        return v
      }
      /^ +50%/ { p50 = us($2) } /^ +99%/ { p99 = us($2) } /^Requests\/sec/ { rps = $2 }
      / requests in / { n = $1 }
      END { printf "%.0f %.0f %.0f %d\n", rps, p50, p99, n }'
}

# CPU time (user + system, microseconds) used so far by the processes given
# and their children threads; nginx counts its master and workers.
TICK_US=$((1000000 / $(getconf CLK_TCK)))
cpu_us() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo $((total * TICK_US))
}
nginx_pids() { echo "$NG_PID" $(pgrep -P "$NG_PID"); }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
# Ratio of two added figures; an addition at or below zero for nginx is noise
# on this machine, so it is taken as 1 µs.
added_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b < 1) b = 1; printf "%.2f", a / b }'; }

# Time to first byte of a call on a new connection (curl's
# time_starttransfer), in seconds: the head of a streamed answer whose events
# come 2 ms apart, the first after the head.
first_byte() {
  curl -s -o /dev/null -w '%{time_starttransfer}\n' -X POST "$1/v1/messages" \
    -H "x-api-key: $2" -H 'content-type: application/json' -H 'x-mock-delay-ms: 2' -H 'x-mock-events: 1' \
    -d '{"model":"m","max_tokens":1024,"stream":true,"messages":[]}'
}
# Median and p99 in microseconds of the seconds in a file.
median_p99() {
  sort -n "$1" | awk '{ v[NR] = $1 } END {
    m = v[int((NR + 1) / 2)]; q = v[int(NR * 0.99 + 0.999)]
    printf "%.0f %.0f\n", m * 1000000, q * 1000000 }'
}
# Median of numbers on stdin.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Median of numbers separated by blanks on stdin (one per round).
of_rounds() { tr ' ' '\n' | grep -v '^$' | median; }
# Median over the rounds of the first list minus the second, round by round:
# the direct call of the same round is the baseline, so that a change of the
# machine's pace between rounds cancels out.
paired() { paste -d' ' <(tr ' ' '\n' <<<"$1" | grep -v '^$') <(tr ' ' '\n' <<<"$2" | grep -v '^$') |
  awk '{ print $1 - $2 }' | median; }
# The names after the round number, in the order that round takes them, for
# the rounds of runs that last seconds: each round starts one further along,
# so that every target takes every place in the turn. The place itself weighs:
# here the first streamed byte came about 30 us later in third place than in
# second.
in_turn() {
  local round="$1"
  shift
  local names=("$@") i
  for ((i = 0; i < ${#names[@]}; i++)); do echo "${names[(round + i) % ${#names[@]}]}"; done
}
# The names after the round number in an order of that round's own (the same
# on every run), for rounds of single calls: the target that came just before
# weighs as much as the place. In turns that only rotated, one build got its
# first streamed byte 15 to 25 us sooner after a second copy of itself than
# after the direct call, and nginx, which came after a gateway, looked 40 us
# ahead of gateways it matched once the order was drawn.
shuffled() {
  local round="$1"
  shift
  printf '%s\n' "$@" | awk -v seed="$round" 'BEGIN { srand(seed) }
    { v[NR] = $0 }
    END {
      for (i = NR; i > 1; i--) { j = int(rand() * i) + 1; t = v[i]; v[i] = v[j]; v[j] = t }
      for (i = 1; i <= NR; i++) print v[i]
    }'
}

# Memory of a server (sum of the processes' RSS) per idle keep-alive
# connection, over 1,000 connections that each made one request.
idle_kb() {
  local port="$1" path="$2"
  shift 2
  python3 - "$port" "$path" "$@" <<'PY'
import socket, sys, time
port, path, pids = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
def rss():
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                total += int([l.split()[1] for l in f if l.startswith("VmRSS")][0])
        except OSError:
            pass
    return total
before = rss()
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    data = b""
    while b"}" not in data:
        data += s.recv(65536)
    conns.append(s)
time.sleep(1)
print(f"{(rss() - before) / 1000:.1f}")
PY
}

# Many short rounds rather than a few long ones: within a run of seconds the
# p50 is steady, from run to run it moved by tens of microseconds here.
ROUNDS=9
echo "Loopback, ${SECS}s per wrk run, $ROUNDS rounds in turns, $THREADS wrk threads; gateway, desktop server and nginx with $THREADS I/O threads/workers."
echo "Added figures are the median over the rounds of the target's minus the direct call's of the same round; ratios are gateway/nginx (aim: <= 1)."
# On a shared machine the figures move with what else runs: say how busy it was.
echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
echo
printf '%-30s %10s %10s %10s %10s %10s %10s\n' case target req/s p50_us p99_us +p50_us +p99_us
declare -A ADD50 ADD99 RPS CPU
# Rounds in which the direct call and the targets take turns; each figure is
# the median of its rounds, each added figure the median of the rounds'
# differences, CPU per request their sum over all requests. Run in blocks, a
# target could meet another state of the machine.
for case_line in "small POST:post.lua:1" "small POST:post.lua:64" "48 KB body:body48.lua:1" \
  "512 KB body:body512.lua:1" "4 MB body:body4096.lua:1"; do
  IFS=: read -r name script conns <<<"$case_line"
  label="$name, $conns conn"
  unset R_RPS R_P50 R_P99 C_US N_REQ
  declare -A R_RPS R_P50 R_P99 C_US N_REQ
  for round in $(seq "$ROUNDS"); do
    for target in $(in_turn "$round" direct "${TARGETS[@]}"); do
      s="$script"
      case "$target" in
        direct) url="$DIRECT" pids=() ;;
        gateway) url="$GATEWAY" pids=("$GW_PID") ;;
        before) url="http://127.0.0.1:$GWB_PORT" pids=("$GWB_PID") s="before_$script" ;;
        *) url="$PROXY" pids=($(nginx_pids)) ;;
      esac
      c0=0 c1=0
      [ ${#pids[@]} -gt 0 ] && c0="$(cpu_us "${pids[@]}")"
      read -r rps p50 p99 n <<<"$(run_wrk "$s" "$conns" "$url")"
      [ ${#pids[@]} -gt 0 ] && c1="$(cpu_us "${pids[@]}")"
      R_RPS[$target]+="$rps " R_P50[$target]+="$p50 " R_P99[$target]+="$p99 "
      C_US[$target]=$((${C_US[$target]:-0} + c1 - c0)) N_REQ[$target]=$((${N_REQ[$target]:-0} + n))
    done
  done
  d_p50="$(of_rounds <<<"${R_P50[direct]}")" d_p99="$(of_rounds <<<"${R_P99[direct]}")"
  printf '%-30s %10s %10s %10s %10s %10s %10s\n' "$label" direct "$(of_rounds <<<"${R_RPS[direct]}")" \
    "$d_p50" "$d_p99" - -
  for target in "${TARGETS[@]}"; do
    rps="$(of_rounds <<<"${R_RPS[$target]}")" p50="$(of_rounds <<<"${R_P50[$target]}")"
    p99="$(of_rounds <<<"${R_P99[$target]}")"
    ADD50["$label/$target"]="$(paired "${R_P50[$target]}" "${R_P50[direct]}")"
    ADD99["$label/$target"]="$(paired "${R_P99[$target]}" "${R_P99[direct]}")"
    RPS["$label/$target"]="$rps"
    CPU["$label/$target"]="$(awk -v c="${C_US[$target]}" -v n="${N_REQ[$target]}" 'BEGIN { printf "%.0f", (n > 0 ? c / n : 0) }')"
    printf '%-30s %10s %10s %10s %10s %10s %10s\n' "$label" "$target" "$rps" "$p50" "$p99" \
      "${ADD50["$label/$target"]}" "${ADD99["$label/$target"]}"
  done
done

echo
declare -A TTFB Q HRPS IDLE URL TOK HURL
URL=([direct]="$DIRECT" [gateway]="$GATEWAY" [nginx]="$PROXY")
TOK=([direct]="$TOKEN" [gateway]="$TOKEN" [nginx]="$TOKEN")
HURL=([gateway]="http://127.0.0.1:$DESK_PORT" [nginx]="http://127.0.0.1:$NG_HEALTH_PORT")
if [ -n "$BEFORE" ]; then
  URL[before]="http://127.0.0.1:$GWB_PORT" TOK[before]="$GWB_TOKEN" HURL[before]="http://127.0.0.1:$DESKB_PORT"
fi
# The targets take turns, round after round (in an order drawn per round for
# the single calls): a change in the machine's state, which on a shared
# machine comes within minutes, then weighs on all alike.
rm -f "$WORK"/ttfb.* "$WORK"/q.* "$WORK"/h.*
# A new connection's first byte spreads over hundreds of microseconds from
# call to call here, so many rounds: the median of 240 still moved by tens of
# microseconds from run to run, as much as the differences it is meant to
# show. The events come 2 ms apart, so that a call takes milliseconds, not the
# tenth of a second of 20 ms apart, and four times the calls fit in less time.
FIRST_ROUNDS=1000
for round in $(seq $FIRST_ROUNDS); do
  for t in $(shuffled "$round" direct "${TARGETS[@]}"); do first_byte "${URL[$t]}" "${TOK[$t]}" >>"$WORK/ttfb.$t"; done
done
# 200 at once, opened by one process (burst.py), each stream with events
# 20 ms apart: the median of the rounds' p99. With 200 curl processes it went
# from 10 to 50 ms from round to round, for the direct call too.
STREAM_ROUNDS=21
for round in $(seq $STREAM_ROUNDS); do
  for t in $(shuffled "$round" direct "${TARGETS[@]}"); do
    python3 bench/local_gateway/burst.py "${URL[$t]##*:}" 200 "${TOK[$t]}" 20 >"$WORK/batch"
    read -r _ q <<<"$(median_p99 "$WORK/batch")"
    echo "$q" >>"$WORK/q.$t"
  done
done
# /healthz: three rounds of a third of the time each, the median rate.
HSECS=$(((SECS + 2) / 3))
for round in 1 2 3; do
  for t in $(in_turn "$round" "${TARGETS[@]}"); do
    read -r rps _ <<<"$(SECS=$HSECS run_wrk "" 64 "${HURL[$t]}" /healthz)"
    echo "$rps" >>"$WORK/h.$t"
  done
done
read -r d_t _ <<<"$(median_p99 "$WORK/ttfb.direct")"
d_q="$(median <"$WORK/q.direct")"
for t in "${TARGETS[@]}"; do
  read -r TTFB[$t] _ <<<"$(median_p99 "$WORK/ttfb.$t")"
  Q[$t]="$(median <"$WORK/q.$t")"
  HRPS[$t]="$(median <"$WORK/h.$t")"
done
for t in "${TARGETS[@]}"; do
  echo "First streamed byte, median of $FIRST_ROUNDS rounds: direct ${d_t} us, $t +$((TTFB[$t] - d_t)) us"
done
for t in "${TARGETS[@]}"; do
  echo "200 streams at once, first byte p99 (median of $STREAM_ROUNDS rounds): direct ${d_q} us, $t ${Q[$t]} us"
done
for t in "${TARGETS[@]}"; do
  case "$t" in
    nginx) what="nginx return 200" ;;
    before) what="desktop server (earlier build)" ;;
    *) what="desktop server" ;;
  esac
  echo "GET /healthz, 64 conn: $what ${HRPS[$t]} req/s"
done

g_idle="$(idle_kb "$GW_PORT" /healthz "$GW_PID")"
n_idle="$(idle_kb "$NG_PORT" /v1/models $(nginx_pids))"
d_idle="$(idle_kb "$DESK_PORT" /healthz "$DESK_PID")"
echo "Per idle keep-alive connection: gateway ${g_idle} kB, desktop server ${d_idle} kB, nginx ${n_idle} kB"

# The ratios of one gateway build (gateway: the current one) against nginx.
print_ratios() {
  local who="$1" label
  echo "Ratios $who/nginx (aim in brackets):"
  for label in "small POST, 1 conn" "small POST, 64 conn"; do
    echo "  $label: added p50 $(added_ratio "${ADD50["$label/$who"]}" "${ADD50["$label/nginx"]}")," \
      "added p99 $(added_ratio "${ADD99["$label/$who"]}" "${ADD99["$label/nginx"]}") (<= 1)"
  done
  echo "  CPU per request at 64 conn: $who ${CPU["small POST, 64 conn/$who"]} us, nginx" \
    "${CPU["small POST, 64 conn/nginx"]} us, ratio $(ratio "${CPU["small POST, 64 conn/$who"]}" \
      "${CPU["small POST, 64 conn/nginx"]}") (<= 1.5)"
  for label in "48 KB body, 1 conn" "512 KB body, 1 conn" "4 MB body, 1 conn"; do
    echo "  $label: added p50 $(added_ratio "${ADD50["$label/$who"]}" "${ADD50["$label/nginx"]}") (<= 1)," \
      "CPU per request $who ${CPU["$label/$who"]} us, nginx ${CPU["$label/nginx"]} us," \
      "ratio $(ratio "${CPU["$label/$who"]}" "${CPU["$label/nginx"]}")"
  done
  echo "  SSE first byte, added: $(added_ratio $((TTFB[$who] - d_t)) $((TTFB[nginx] - d_t))) (<= 1)"
  echo "  200 streams, first byte p99: $(ratio "${Q[$who]}" "${Q[nginx]}") (<= 1)"
  echo "  /healthz req/s desktop/nginx: $(ratio "${HRPS[$who]}" "${HRPS[nginx]}") (>= 0.8)"
}
echo
[ -n "$BEFORE" ] && print_ratios before && echo
print_ratios gateway
echo "  per idle connection: gateway ${g_idle} kB (<= 3 kB above nginx's ${n_idle} kB)"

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
