#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
# One apt-get update at most; silent when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ lld pkg-config
  libboost1.81-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libtomlplusplus-dev libyaml-cpp-dev libcmark-dev libre2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  git python3 bash
)

# libFuzzer's runtime, only for the fuzz preset (scripts/fuzz.sh).
if [ "${KELM_PRESET:-}" = fuzz ]; then
  packages+=(libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
