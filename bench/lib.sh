# Shared by the benchmark scripts: a throw-away nginx on loopback, timing of one command with
# the kernel's accounting, and medians. Source it after setting `root`; it sets `work` and `zyq`.
set -euo pipefail
ZYQ_BENCH=1 bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/build.sh"
zyq="${ZYQ_BUILD_DIR:-$root/build}/zyq-cli/zyq_cli"

work="$(mktemp -d /tmp/zyq-bench.XXXXXX)"
chmod 755 "$work"   # nginx workers read the files as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"
bench_pids=()
bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap bench_cleanup EXIT
cc -O2 -Wall -Wextra -o "$work/measure" "$root/bench/measure.c"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_nginx [EXTRA_SERVER_DIRECTIVES] [EXTRA_SERVER_BLOCKS]: serves $work/www on
# 127.0.0.1:$nginx_port; the blocks (other ports, e.g. TLS) go next to that server.
start_nginx() {
  nginx_port="$(free_port)"
  cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    ${1:-}
  }
  ${2:-}
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  bench_pids+=($!)
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), 0.2)" 2>/dev/null && return
    sleep 0.1
  done
  echo "nginx did not start" >&2; exit 1
}

# time_cmd DIR CMD...: runs CMD in DIR and prints "wall cpu peak_kib sys", or FAIL. The wall time
# is read to the microsecond around the command alone (no wrapper process in between).
time_cmd() {
  local dir="$1"; shift
  local res
  res="$(cd "$dir" && "$work/measure" "${ZYQ_BENCH_TIMEOUT:-300}" "$work/stderr.txt" "$@")" || {
    echo "$1 failed: $(tail -3 "$work/stderr.txt")" >&2; echo "FAIL"; return; }
  echo "$res"
}

median() { sort -n | awk '{a[NR]=$1} END { if (NR==0) {print "-"} else if (NR%2) {print a[(NR+1)/2]} else {printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2} }'; }

# Results are gathered in the associative arrays wall, cpu, mem and sys (system CPU alone;
# space-separated samples).
declare -A wall cpu mem sys
record() {  # record TOOL "wall cpu mem sys"
  local w c m s
  read -r w c m s <<<"$2"
  wall[$1]+="$w "; cpu[$1]+="$c "; mem[$1]+="$m "; sys[$1]+="$s "
}
med_of() {  # med_of ARRAY_NAME TOOL
  local -n arr="$1"
  tr ' ' '\n' <<<"${arr[$2]:-}" | { grep . || true; } | median
}
reset_results() { wall=(); cpu=(); mem=(); sys=(); }
# run_rounds FN TOOL...: $rounds rounds of every tool in turn; FN TOOL prints one result of
# time_cmd, which is recorded unless it is FAIL.
run_rounds() {
  local fn="$1" r tool res; shift
  for ((r = 1; r <= rounds; r++)); do
    for tool in "$@"; do
      res="$("$fn" "$tool")"
      [ "$res" = FAIL ] && continue
      record "$tool" "$res"
    done
  done
}
# table_row TOOL [MIB]: the tool's medians as one row of a table (with MiB/s when MIB is given),
# or "failed" and status 1 when it has no result.
table_row() {
  local tool="$1" mib="${2:-}" w c m
  w="$(med_of wall "$tool")"; c="$(med_of cpu "$tool")"; m="$(med_of mem "$tool")"
  if [ "$w" = "-" ]; then printf '%-8s %10s\n' "$tool" failed; return 1; fi
  printf '%-8s %10s %10s %12.1f' "$tool" "$w" "$c" "$(awk "BEGIN{print $m/1024}")"
  if [ -n "$mib" ]; then printf ' %10.0f' "$(awk "BEGIN{ if ($w > 0) print $mib/$w; else print 0 }")"; fi
  printf '\n'
}
