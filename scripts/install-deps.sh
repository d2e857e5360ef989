#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks use.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # build
  cmake g++ make ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libtorrent-rasterbar-dev libboost-dev libboost-system-dev
  libzip-dev libarchive-dev nlohmann-json3-dev libfmt-dev libidn2-dev
  libgtest-dev libgmock-dev
  # run and test
  p7zip-full yt-dlp nginx-light vsftpd openssl iproute2 util-linux procps passwd
  python3 ca-certificates time
  # the dashboard's browser test (Node.js and npm come with the machine)
  chromium
)
if [ "${ZYQ_BENCH:-0}" = 1 ]; then
  packages+=(aria2 wget2 curl)
fi

# One query for all of them: this runs before every build and every run of the README's
# commands. A package dpkg does not know is left out of the answer (and named on stderr).
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
