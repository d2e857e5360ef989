#!/usr/bin/env bash
# Small-file benchmark on loopback: a batch of many small files from nginx with zyq_cli batch,
# wget2 with one thread, curl with every URL in one process and aria2c -j1, in turns. Prints
# the median wall time, CPU time and peak memory of each, and zyq_cli's ratios to wget2 and aria2c.
#
#   bash bench/batch.sh [FILES] [SIZE_KIB] [ROUNDS]      (defaults: 500 files, 4 KiB, 3 rounds)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="${1:-500}"
size_kib="${2:-4}"
rounds="${3:-3}"
source "$root/bench/lib.sh"

start_nginx
links="$work/links.txt"
: > "$links"
for ((i = 0; i < files; i++)); do
  head -c "$((size_kib * 1024))" /dev/urandom > "$work/www/f$i.bin"
  echo "http://127.0.0.1:$nginx_port/f$i.bin" >> "$links"
done

run_one() {  # run_one NAME CMD... : downloads every link into $work/out and checks them
  local name="$1"; shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  local res
  res="$(time_cmd "$work/out" "$@")"
  if [ "$res" = FAIL ]; then echo FAIL; return; fi
  if ! diff -rq "$work/out" "$work/www" >/dev/null; then echo "$name: wrong files" >&2; echo FAIL; return; fi
  echo "$res"
}

curl_args=(-sS --fail)
while read -r u; do curl_args+=(-O "$u"); done < "$links"

reset_results
tools=(zyq_cli wget2 curl aria2c)
batch_with() {
  case "$1" in
    zyq_cli) run_one "$1" "$zyq" batch "$links" -o "$work/out" ;;
    wget2)   run_one "$1" wget2 -q --max-threads=1 -i "$links" ;;
    curl)    run_one "$1" curl "${curl_args[@]}" ;;
    aria2c)  run_one "$1" aria2c -q -j1 --allow-overwrite=true -i "$links" ;;
  esac
}
run_rounds batch_with "${tools[@]}"

echo
echo "batch of $files files of $size_kib KiB from nginx (median of $rounds rounds)"
printf '%-8s %10s %10s %12s\n' tool wall_s cpu_s peak_MiB
for tool in "${tools[@]}"; do table_row "$tool" || true; done
z="$(med_of wall zyq_cli)"; wg="$(med_of wall wget2)"; ar="$(med_of wall aria2c)"
if [ "$z" != "-" ] && [ "$wg" != "-" ] && [ "$ar" != "-" ]; then
  awk -v z="$z" -v w="$wg" -v a="$ar" 'BEGIN { printf "zyq_cli / wget2: %.2f   zyq_cli / aria2c: %.2f\n", z / w, z / a }'
fi
