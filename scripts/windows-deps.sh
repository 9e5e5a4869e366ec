#!/usr/bin/env bash
# Builds the MinGW-w64 dependency prefix for the Windows cross build and prints
# its path. Debian ships MinGW builds of zlib only, so OpenSSL, RE2, cmark,
# yaml-cpp and fmt are built from Debian's own source packages (apt-get
# source), GoogleTest from the sources the googletest package ships. The
# header-only libraries (Boost, nlohmann-json, toml++) are reached through a
# folder of links.
#
# The prefix lives outside the tree (KELM_WINDOWS_DEPS_DIR, default
# /var/cache/kelm-windows-deps) in a folder keyed by the source versions, the
# compiler version and the recipe number, so only the first run pays. A finished
# prefix carries a .complete stamp; an interrupted build resumes.
#
# Usage: scripts/windows-deps.sh [-jN]   (default -j4)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs=4
for a in "$@"; do
  case "$a" in -j*) jobs="${a#-j}" ;; esac
done

log() { echo "windows-deps: $*" >&2; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# ---- what the host needs: the cross compiler, wine, dpkg-source, script ----
host_pkgs=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
           cmake ninja-build perl make libboost1.81-dev nlohmann-json3-dev
           libtomlplusplus-dev googletest unicode-data python3 bsdutils)
missing=()
for p in "${host_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
updated=0
apt_update() {
  [ "$updated" = 1 ] && return
  $sudo apt-get update -qq >/dev/null
  updated=1
}
if [ ${#missing[@]} -gt 0 ]; then
  log "installing: ${missing[*]}"
  apt_update
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# apt-get source needs deb-src entries; add them beside the deb ones.
if ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  log "adding deb-src entries"
  src_list=/etc/apt/sources.list.d/kelm-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/kelm-deb-src.list >/dev/null
  fi
  updated=0
  apt_update
fi

# ---- the key: source versions, compiler, this script -------------------------
# The index may list versions its mirror no longer serves, so every listed
# version is a candidate (newest first) and all of them enter the key.
src_pkgs=(openssl re2 cmark yaml-cpp fmtlib)
declare -A ver
src_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -Vr | uniq | tr '\n' ' '
}
for p in "${src_pkgs[@]}"; do
  ver[$p]="$(src_versions "$p")"
  if [ -z "${ver[$p]}" ]; then
    apt_update
    ver[$p]="$(src_versions "$p")"
  fi
  [ -n "${ver[$p]}" ] || { log "no source package for $p"; exit 1; }
done
gtest_ver="$(dpkg-query -W -f='${Version}' googletest)"
cc_ver="$(x86_64-w64-mingw32-g++-posix -dumpfullversion)-$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
# Bump when the way a library is built changes.
recipe=1
key_text="$(for p in "${src_pkgs[@]}"; do echo "$p: ${ver[$p]}"; done; echo "googletest=$gtest_ver"; echo "cc=$cc_ver"; echo "recipe=$recipe")"
key="$(echo "$key_text" | sha256sum | cut -c1-16)"

base="${KELM_WINDOWS_DEPS_DIR:-/var/cache/kelm-windows-deps}"
mkdir -p "$base" 2>/dev/null || base="$HOME/.cache/kelm-windows-deps"
prefix="$base/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# One builder at a time per prefix: two CI runs must not build into each other.
mkdir -p "$base"
exec 9>"$base/$key.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log "building prefix $prefix (first run only)"
start=$(date +%s)
# Each library leaves a stamp once installed, so an interrupted build resumes
# with the next one instead of starting again.
mkdir -p "$prefix/include" "$prefix/lib/cmake" "$prefix.work"
work="$prefix.work"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
export KELM_WINDOWS_PREFIX="$prefix"

done_lib() { [ -f "$prefix/.built-$1" ]; }
mark_lib() { touch "$prefix/.built-$1"; }

fetch() {  # fetch <source package>: unpacks the newest version that downloads into $work/<p>-src
  local p="$1" v
  rm -rf "$work/$p-src" "$work/$p"_*
  for v in ${ver[$p]}; do
    if (cd "$work" && apt-get source -qq --download-only "$p=$v" >"$work/$p-fetch.log" 2>&1); then
      local dsc
      dsc="$(ls "$work"/"${p}"_*.dsc | head -1)"
      dpkg-source -x --no-check "$dsc" "$work/$p-src" >/dev/null || return 1
      log "$p $v"
      return 0
    fi
    rm -f "$work"/"${p}"_*
  done
  log "no version of $p could be downloaded:"
  cat "$work/$p-fetch.log" >&2
  return 1
}

cmake_lib() {  # cmake_lib <source dir> <name> [cmake args...]
  local src="$1" name="$2"
  shift 2
  rm -rf "$work/$name-build"
  cmake -S "$src" -B "$work/$name-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >"$work/$name.log" 2>&1 ||
    { tail -40 "$work/$name.log" >&2; exit 1; }
  cmake --build "$work/$name-build" -j "$jobs" >>"$work/$name.log" 2>&1 ||
    { tail -40 "$work/$name.log" >&2; exit 1; }
  cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1
}

# Header-only libraries: links, so the cross compiler sees only these folders.
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
ln -sfn /usr/include/toml++ "$prefix/include/toml++"
mkdir -p "$prefix/lib/cmake/nlohmann_json"
cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CFG'
# Header-only: the headers are linked into this prefix's include folder.
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
set(nlohmann_json_FOUND TRUE)
CFG

# OpenSSL: static libraries only.
done_lib openssl || {
fetch openssl
(
  cd "$work/openssl-src" &&
  ./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
    RANLIB=x86_64-w64-mingw32-ranlib RC=x86_64-w64-mingw32-windres >"$work/openssl.log" 2>&1 &&
  make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1 &&
  make install_dev >>"$work/openssl.log" 2>&1
) || { tail -40 "$work/openssl.log" >&2; exit 1; }
mark_lib openssl
}

done_lib re2 || {
fetch re2
# The Debian source drops the generated tables; its build regenerates them
# from unicode-data, and so do we.
(
  cd "$work/re2-src" &&
  perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc &&
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
) || { log "re2: generating tables failed"; exit 1; }
cmake_lib "$work/re2-src" re2 -DRE2_BUILD_TESTING=OFF
mark_lib re2
}

done_lib cmark || {
fetch cmark
cmake_lib "$work/cmark-src" cmark -DCMARK_TESTS=OFF -DCMARK_SHARED=OFF -DCMARK_STATIC=ON
mark_lib cmark
}

done_lib yaml-cpp || {
fetch yaml-cpp
cmake_lib "$work/yaml-cpp-src" yaml-cpp -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
  -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
mark_lib yaml-cpp
}

done_lib fmt || {
fetch fmtlib
cmake_lib "$work/fmtlib-src" fmt -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
mark_lib fmt
}

log "googletest $gtest_ver"
done_lib googletest || {
cmake_lib /usr/src/googletest googletest -Dgtest_disable_pthreads=OFF
mark_lib googletest
}

rm -rf "$work"
echo "$key_text" >"$prefix/.complete"
log "prefix built in $(( $(date +%s) - start ))s"
echo "$prefix"
