#!/usr/bin/env bash
# Throughput benchmark on loopback: zyq_cli against aria2c, wget2 and curl on the same file in
# the same run, with `cp` of the file as the floor. Prints the median wall time, CPU time
# (user+sys) and peak memory of each tool, and zyq_cli's ratios to cp and to the fastest peer.
#
#   bash bench/throughput.sh [SIZE_MIB] [ROUNDS]      (defaults: 1024 MiB, 3 rounds)
#
# Case 1: nginx serving the file. Case 2: nginx with a per-connection rate cap (limit_rate 2m;
# ZYQ_BENCH_RATE_MIB sets the file size for it, default 64). Case 3: a server that drops every
# connection after 64 MiB (bench/drop_server.py), which forces every client to reconnect and
# resume. Case 4: nginx over HTTPS with a test certificate made at run time, which every tool is
# told to trust (ZYQ_BENCH_TLS_MIB sets the file size for it, default 512; no `cp` there).
# Needs a built tree; installs aria2, wget2 and curl when missing.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size_mib="${1:-1024}"
rounds="${2:-3}"
source "$root/bench/lib.sh"

echo "creating a ${size_mib} MiB file..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/file.bin"
rate_mib="${ZYQ_BENCH_RATE_MIB:-64}"
mkdir -p "$work/www/slow"
head -c "$((rate_mib * 1024 * 1024))" /dev/urandom > "$work/www/slow/file.bin"
tls_mib="${ZYQ_BENCH_TLS_MIB:-512}"
mkdir -p "$work/www/tls" "$work/tls"
head -c "$((tls_mib * 1024 * 1024))" /dev/urandom > "$work/www/tls/file.bin"
# A throw-away self-signed certificate for 127.0.0.1 (EC, or RSA where EC keys cannot be made).
tls_req=(openssl req -x509 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem")
"${tls_req[@]}" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 2>/dev/null ||
  "${tls_req[@]}" -newkey rsa:2048 2>/dev/null
tls_port="$(free_port)"
start_nginx 'location /slow/ { limit_rate 2m; }' "server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    root $work/www;
  }"
drop_port="$(free_port)"
python3 "$root/bench/drop_server.py" "$drop_port" "$work/www/file.bin" 64 2>/dev/null &
bench_pids+=($!)
sleep 1

# run_one NAME SOURCE CMD... : one timed download into $work/out/file.bin, checked against SOURCE.
run_one() {
  local name="$1" src="$2"; shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  local res
  res="$(time_cmd "$work/out" "$@")"
  if [ "$res" = FAIL ]; then echo FAIL; return; fi
  if ! cmp -s "$work/out/file.bin" "$src"; then echo "$name: wrong bytes" >&2; echo FAIL; return; fi
  echo "$res"
}

# bench_case TITLE URL SOURCE MIB [CA_FILE]: with CA_FILE (an HTTPS URL) every tool trusts that
# certificate, and `cp` is left out.
bench_case() {
  local title="$1" url="$2" src="$3" mib="$4" ca="${5:-}"
  reset_results
  local tools=(cp zyq_cli aria2c wget2 curl)
  local zyq_env=() aria_ca=() wget_ca=() curl_ca=()
  if [ -n "$ca" ]; then
    tools=(zyq_cli aria2c wget2 curl)
    zyq_env=(env "SSL_CERT_FILE=$ca")
    aria_ca=("--ca-certificate=$ca"); wget_ca=("--ca-certificate=$ca"); curl_ca=(--cacert "$ca")
  fi
  download_with() {
    case "$1" in
      cp)      run_one "$1" "$src" cp "$src" "$work/out/file.bin" ;;
      zyq_cli) run_one "$1" "$src" "${zyq_env[@]}" "$zyq" get -n 8 -o "$work/out/file.bin" "$url" ;;
      aria2c)  run_one "$1" "$src" aria2c "${aria_ca[@]}" -q -x8 -s8 -k1M --max-tries=0 --retry-wait=0 --allow-overwrite=true --file-allocation=none -d "$work/out" -o file.bin "$url" ;;
      wget2)   run_one "$1" "$src" wget2 "${wget_ca[@]}" -q --tries=100 --max-threads=8 --chunk-size=16M -O "$work/out/file.bin" "$url" ;;
      curl)    run_one "$1" "$src" curl "${curl_ca[@]}" -sS --fail --retry 5 --retry-all-errors --retry-delay 1 -C - -o "$work/out/file.bin" "$url" ;;
    esac
  }
  run_rounds download_with "${tools[@]}"
  echo
  echo "$title (${mib} MiB, median of ${rounds} rounds)"
  printf '%-8s %10s %10s %12s %10s\n' tool wall_s cpu_s peak_MiB MiB/s
  local best=""
  for tool in "${tools[@]}"; do
    table_row "$tool" "$mib" || continue
    case "$tool" in cp|zyq_cli) ;; *) best="$(printf '%s\n%s\n' "$best" "$(med_of wall "$tool")" | grep . | sort -n | head -1)" ;; esac
  done
  local z cpw
  z="$(med_of wall zyq_cli)"; cpw="$(med_of wall cp)"
  if [ "$z" != "-" ] && [ -n "$best" ]; then
    awk -v z="$z" -v c="$cpw" -v b="$best" 'BEGIN {
      if (c != "-" && c > 0) printf "zyq_cli / cp: %.2f   ", z / c;
      printf "zyq_cli / fastest peer: %.2f\n", z / b }'
  fi
}

echo "loopback, $(nproc) cores" >&2
bench_case "nginx" "http://127.0.0.1:$nginx_port/file.bin" "$work/www/file.bin" "$size_mib"
bench_case "nginx, limit_rate 2m per connection" "http://127.0.0.1:$nginx_port/slow/file.bin" "$work/www/slow/file.bin" "$rate_mib"
bench_case "dropping server (every connection closed after 64 MiB)" "http://127.0.0.1:$drop_port/file.bin" "$work/www/file.bin" "$size_mib"
bench_case "nginx over HTTPS (test certificate)" "https://127.0.0.1:$tls_port/tls/file.bin" "$work/www/tls/file.bin" "$tls_mib" "$work/tls/cert.pem"
