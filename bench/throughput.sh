#!/usr/bin/env bash
# Throughput benchmark on loopback: zyq_cli against aria2c, wget2 and curl on the same file in
# the same run. Prints the median wall time, CPU time (user+sys) and peak memory of each tool.
#
#   bash bench/throughput.sh [SIZE_MIB] [ROUNDS]      (defaults: 1024 MiB, 3 rounds)
#
# Case 1: nginx serving the file. Case 2: a server that drops every connection after 64 MiB
# (bench/drop_server.py), which forces every client to reconnect and resume.
# Needs: ZYQ_BENCH=1 scripts/install-deps.sh (aria2, wget2, curl) and a built tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size_mib="${1:-1024}"
rounds="${2:-3}"
ZYQ_BENCH=1 bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/build.sh"
zyq="${ZYQ_BUILD_DIR:-$root/build}/zyq-cli/zyq_cli"

work="$(mktemp -d /tmp/zyq-bench.XXXXXX)"
nginx_pid=""
drop_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$drop_pid" ] && kill "$drop_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

chmod 755 "$work"   # nginx workers read the file as an unprivileged user
mkdir -p "$work/www" "$work/out" "$work/nginx"
echo "creating a ${size_mib} MiB file..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/file.bin"
want="$(sha256sum "$work/www/file.bin" | cut -d' ' -f1)"

port="$(free_port)"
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
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

drop_port="$(free_port)"
python3 "$root/bench/drop_server.py" "$drop_port" "$work/www/file.bin" 64 &
drop_pid=$!
sleep 1

# run_one NAME URL CMD... : one timed download into $work/out, checked against the source.
run_one() {
  local name="$1" ; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  local t="$work/time.txt"
  ( cd "$work/out" && /usr/bin/time -v -o "$t" timeout "${ZYQ_BENCH_TIMEOUT:-300}" "$@" >/dev/null 2>"$work/stderr.txt" ) || {
    echo "$name failed: $(tail -3 "$work/stderr.txt")" >&2; echo "FAIL"; return; }
  local got
  got="$(sha256sum "$work/out/file.bin" 2>/dev/null | cut -d' ' -f1 || true)"
  if [ "$got" != "$want" ]; then echo "$name: wrong bytes" >&2; echo "FAIL"; return; fi
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n=split($2,p,":"); w=0; for(i=1;i<=n;i++) w=w*60+p[i] }
    /User time/ { u=$2 } /System time/ { s=$2 }
    /Maximum resident set size/ { m=$2 }
    END { printf "%.3f %.3f %d\n", w, u+s, m }' "$t"
}

median() { sort -n | awk '{a[NR]=$1} END { if (NR==0) {print "-"} else if (NR%2) {print a[(NR+1)/2]} else {printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2} }'; }

bench_case() {
  local title="$1" url="$2"
  declare -A wall cpu mem
  local tools=(zyq_cli aria2c wget2 curl)
  for ((r = 1; r <= rounds; r++)); do
    for tool in "${tools[@]}"; do
      local res
      case "$tool" in
        zyq_cli) res="$(run_one "$tool" "$zyq" get -n 8 -o "$work/out/file.bin" "$url")" ;;
        aria2c)  res="$(run_one "$tool" aria2c -q -x8 -s8 -k1M --max-tries=0 --retry-wait=0 --allow-overwrite=true --file-allocation=none -d "$work/out" -o file.bin "$url")" ;;
        wget2)   res="$(run_one "$tool" wget2 -q --tries=100 --max-threads=8 --chunk-size=16M -O "$work/out/file.bin" "$url")" ;;
        curl)    res="$(run_one "$tool" curl -sS --fail --retry 5 --retry-all-errors --retry-delay 1 -C - -o "$work/out/file.bin" "$url")" ;;
      esac
      [ "$res" = "FAIL" ] && continue
      read -r w c m <<<"$res"
      wall[$tool]+="$w "; cpu[$tool]+="$c "; mem[$tool]+="$m "
    done
  done
  echo
  echo "$title (${size_mib} MiB, median of ${rounds} rounds)"
  printf '%-8s %10s %10s %12s %10s\n' tool wall_s cpu_s peak_MiB MiB/s
  for tool in "${tools[@]}"; do
    local w c m
    w="$(tr ' ' '\n' <<<"${wall[$tool]:-}" | { grep . || true; } | median)"
    c="$(tr ' ' '\n' <<<"${cpu[$tool]:-}" | { grep . || true; } | median)"
    m="$(tr ' ' '\n' <<<"${mem[$tool]:-}" | { grep . || true; } | median)"
    if [ "$w" = "-" ]; then printf '%-8s %10s\n' "$tool" failed; continue; fi
    printf '%-8s %10s %10s %12.1f %10.0f\n' "$tool" "$w" "$c" "$(awk "BEGIN{print $m/1024}")" \
      "$(awk "BEGIN{ if ($w > 0) print $size_mib/$w; else print 0 }")"
  done
}

echo "loopback, $(nproc) cores; cp of the file for reference:" >&2
/usr/bin/time -f "cp: %e s wall" cp "$work/www/file.bin" "$work/cp.bin" 2>&1 | tail -1
rm -f "$work/cp.bin"
bench_case "nginx" "http://127.0.0.1:$port/file.bin"
bench_case "dropping server (every connection closed after 64 MiB)" "http://127.0.0.1:$drop_port/file.bin"
