#!/usr/bin/env bash
# Throughput and latency of GET /api/settings (keep-alive, wrk: 1 thread,
# 16 connections): the daemon against a bare Beast server answering the same
# body after the same bearer check on one I/O thread, alternated in one run;
# then, on the daemon's server and route table while 8 outside requests hold
# the outside lane, the p99 of the routes that only copy memory and the
# latency of the console's polls. See bench/README.md.
#
# Usage: bench/api_throughput.sh
#   DAEMON_BIN (build/zarn-helper), BENCH_SERVER (build-bench/bench/api_bench_server),
#   ROUNDS (3), SECONDS_PER_RUN (5), CONSOLES (2) override the defaults.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

daemon_bin=${DAEMON_BIN:-build/zarn-helper}
bench_server=${BENCH_SERVER:-build-bench/bench/api_bench_server}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
consoles=${CONSOLES:-2}
token=bench-token-0123456789abcdef
target_ratio=0.7
target_p99_ms=5
target_poll_p99_ms=50

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (bash scripts/setup.sh)" >&2; exit 1; }
done
for bin in "$daemon_bin" "$bench_server"; do
  [ -x "$bin" ] || { echo "not built: $bin (see bench/README.md)" >&2; exit 1; }
done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until 127.0.0.1:$1 accepts connections (at most 10 s).
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# CPU time (user + system, clock ticks) the process $1 has used so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One wrk run against port $1, whose server is process $2: prints the
# requests per second and the server's CPU microseconds per request.
rate() {
  local before after out
  before=$(cpu_ticks "$2")
  out=$(wrk -t1 -c16 -d"${seconds}s" -H "Authorization: Bearer $token" "http://127.0.0.1:$1/api/settings")
  after=$(cpu_ticks "$2")
  awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /^Requests\/sec:/ { r = $2 }
    END { printf "%s %.2f\n", r, (a - b) / hz * 1e6 / n }' <<<"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

daemon_port=$(free_port)
mkdir -p "$scratch/config"
"$daemon_bin" --config-dir "$scratch/config" --bind "127.0.0.1:$daemon_port" --api-token "$token" \
  >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!
pids+=($!)
bare_port=$(free_port)
"$bench_server" bare "$bare_port" "$token" >/dev/null &
bare_pid=$!
pids+=($!)
wait_port "$daemon_port" && wait_port "$bare_port" || exit 1

# Same body from both, or the comparison means nothing.
body_daemon=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$daemon_port/api/settings")
body_bare=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$bare_port/api/settings")
if [ "$body_daemon" != "$body_bare" ]; then
  echo "the two servers answer different bodies" >&2
  exit 1
fi

: >"$scratch/daemon.rates"
: >"$scratch/bare.rates"
for round in $(seq "$rounds"); do
  rate "$daemon_port" "$daemon_pid" >>"$scratch/daemon.rates"
  rate "$bare_port" "$bare_pid" >>"$scratch/bare.rates"
  echo "round $round: daemon $(tail -n1 "$scratch/daemon.rates"), bare $(tail -n1 "$scratch/bare.rates") (req/s, CPU us/request)" >&2
done
daemon_rate=$(cut -d' ' -f1 "$scratch/daemon.rates" | median)
bare_rate=$(cut -d' ' -f1 "$scratch/bare.rates" | median)
daemon_cpu=$(cut -d' ' -f2 "$scratch/daemon.rates" | median)
bare_cpu=$(cut -d' ' -f2 "$scratch/bare.rates" | median)
ratio=$(awk -v d="$daemon_rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", d / b }')
cpu_ratio=$(awk -v d="$daemon_cpu" -v b="$bare_cpu" 'BEGIN { printf "%.2f", b / d }')
verdict=$(awk -v r="$ratio" -v t="$target_ratio" 'BEGIN { print (r >= t) ? "ok" : "UNDER" }')

# The daemon's server and routes; first the polls on an idle server, then
# with 8 requests holding the outside lane.
lanes_port=$(free_port)
mkdir -p "$scratch/lanes"
"$bench_server" lanes "$lanes_port" "$token" "$scratch/lanes" >"$scratch/lanes.out" &
pids+=($!)
wait_port "$lanes_port" || exit 1
/usr/bin/env python3 bench/api_polls.py "$lanes_port" "$token" "$seconds" "$consoles" >"$scratch/polls.idle"
for _ in $(seq 8); do
  curl -s -o /dev/null -m 130 -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:$lanes_port/api/slow" &
  pids+=($!)
done
# Wait until all eight hold the lane (each prints a line), at most 30 s.
for _ in $(seq 300); do
  [ "$(grep -c '^slow$' "$scratch/lanes.out")" -ge 8 ] && break
  sleep 0.1
done
ninth=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -X POST -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$lanes_port/api/slow")

# p99 in ms and the count of answers other than 2xx of one wrk run on
# port $1, path $2.
p99_of() {
  wrk -t1 -c16 -d"${seconds}s" --latency -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$1$2" | awk '
      $1 == "99%" { v = $2; n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000 }
      /Non-2xx/ { bad = $NF }
      END { printf "%.2f %d\n", n, bad }'
}

printf '%-34s %12s\n' "GET /api/settings, wrk -t1 -c16" "req/s"
printf '%-34s %12.0f   (median of %s runs of %ss)\n' "daemon" "$daemon_rate" "$rounds" "$seconds"
printf '%-34s %12.0f\n' "bare Beast, one I/O thread" "$bare_rate"
printf '%-34s %12s   target >= %s: %s\n' "ratio daemon / bare" "$ratio" "$target_ratio" "$verdict"
printf '%-34s %12s   (daemon %s us, bare %s us; steadier than req/s on a busy machine)\n' \
  "CPU per request, bare / daemon" "$cpu_ratio" "$daemon_cpu" "$bare_cpu"
printf '%-34s %12s   (expected 503)\n' "a 9th slow request" "$ninth"
echo "with 8 outside requests running (wrk -t1 -c16, ${seconds}s each):"
for route in /api/settings /api/core/progress /api/core/mirrors /api/geo/status; do
  read -r p99_ms bad < <(p99_of "$lanes_port" "$route")
  p99_verdict=$(awk -v p="$p99_ms" -v t="$target_p99_ms" -v b="$bad" 'BEGIN { print (p < t && b == 0) ? "ok" : "OVER" }')
  printf '  %-32s p99 %7s ms   non-2xx %-6s target < %s ms: %s\n' "GET $route" "$p99_ms" "$bad" "$target_p99_ms" "$p99_verdict"
done
read -r p99_ms _ < <(p99_of "$bare_port" /api/settings)
printf '  %-32s p99 %7s ms   (the machine'"'"'s floor at this moment)\n' "bare Beast, GET /api/settings" "$p99_ms"
/usr/bin/env python3 bench/api_polls.py "$lanes_port" "$token" "$seconds" "$consoles" >"$scratch/polls.full"
still_full=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -X POST -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$lanes_port/api/slow")
echo "console polls, $consoles consoles, ${seconds}s each: idle server, then 8 outside requests running"
for phase in idle full; do
  while read -r route n bad p50 p99 max; do
    poll_verdict=$(awk -v p="$p99" -v t="$target_poll_p99_ms" -v b="$bad" 'BEGIN { print (p < t && b == 0) ? "ok" : "OVER" }')
    [ "$phase" = idle ] && poll_verdict="(baseline)"
    printf '  %-4s %-20s %5s polls  not 200: %-5s p50 %7s ms  p99 %8s ms  max %8s ms  %s\n' \
      "$phase" "GET $route" "$n" "$bad" "$p50" "$p99" "$max" "$poll_verdict"
  done <"$scratch/polls.$phase"
done
echo "  target with the outside lane full: no answer but 200, p99 < ${target_poll_p99_ms} ms"
printf '  %-32s %s   (expected 503: the lane was full all along)\n' "a slow request after the polls" "$still_full"
