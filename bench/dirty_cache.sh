#!/usr/bin/env bash
# Disk-bound benchmark: zyq_cli -n 1 and -n 8 downloading from nginx on loopback while the page
# cache already holds much unwritten data, so that the disk, not the network, sets the pace and
# the kernel throttles the writers. Before every timed run DIRTY_MIB of data are written (not
# synced) beside the output. Prints the median wall, CPU (user+sys) and system CPU of each, and
# the ratio of -n 8's system CPU to -n 1's.
#
#   bash bench/dirty_cache.sh [SIZE_MIB] [ROUNDS] [DIRTY_MIB]   (defaults: 1024 MiB, 3 rounds, 2048 MiB)
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size_mib="${1:-1024}"
rounds="${2:-3}"
dirty_mib="${3:-2048}"
source "$root/bench/lib.sh"

echo "creating a ${size_mib} MiB file..." >&2
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/file.bin"
start_nginx
url="http://127.0.0.1:$nginx_port/file.bin"

# dirty_then_get N: leaves DIRTY_MIB of unwritten data in the page cache, then times one
# `zyq_cli get -n N` (the output checked against the source).
dirty_then_get() {
  local n="${1#n}"
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  dd if=/dev/zero of="$work/out/dirty" bs=1M count="$dirty_mib" status=none
  local res
  res="$(time_cmd "$work/out" "$zyq" get -n "$n" -o "$work/out/file.bin" "$url")"
  if [ "$res" = FAIL ]; then echo FAIL; return; fi
  if ! cmp -s "$work/out/file.bin" "$work/www/file.bin"; then echo "wrong bytes" >&2; echo FAIL; return; fi
  echo "$res"
}

reset_results
run_rounds dirty_then_get n1 n8
echo
echo "zyq_cli with ${dirty_mib} MiB of dirty page cache (${size_mib} MiB, median of ${rounds} rounds)"
printf '%-8s %10s %10s %10s %12s\n' run wall_s cpu_s sys_s peak_MiB
for run in n1 n8; do
  printf '%-8s %10s %10s %10s %12.1f\n' "-${run}" "$(med_of wall "$run")" "$(med_of cpu "$run")" \
    "$(med_of sys "$run")" "$(awk "BEGIN{print $(med_of mem "$run")/1024}")"
done
awk -v a="$(med_of sys n8)" -v b="$(med_of sys n1)" 'BEGIN { if (b > 0) printf "system CPU -n 8 / -n 1: %.2f\n", a / b }'
