#!/usr/bin/env bash
# windows-deps.sh: builds velbo's libraries, and the brotli decoder of
# qmvacc's page files, for Windows x64 (mingw-w64, POSIX threads, static)
# from Debian's own source packages and prints the prefix
# that holds them. The prefix is a cache keyed by the source versions and by
# this script with its files, so a second call only prints it.
#   PELORIN_DEPS_CACHE  cache folder (default ~/.cache/pelorin)
# zlib comes ready-built from Debian's libz-mingw-w64-dev (scripts/setup.sh).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
files=$repo/scripts/windows_deps
packages=(libev udns mbedtls libmaxminddb brotli)
# The upstream versions the programs are built and tested with.
declare -A upstream=([libev]=4.33 [udns]=0.4 [mbedtls]=2.28.3 [libmaxminddb]=1.7.1 [brotli]=1.0.9)

host=x86_64-w64-mingw32
cc=$host-gcc-posix
ar=$host-ar
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

die() { echo "windows-deps: $*" >&2; exit 1; }

# The Debian version of each source package, checked against the upstream one.
declare -A debian_version
for p in "${packages[@]}"; do
  v=$(apt-cache showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' | head -n1)
  [ -n "$v" ] || die "apt knows no source package $p (run scripts/setup.sh)"
  u=${v#*:}; u=${u%-*}
  [ "$u" = "${upstream[$p]}" ] || die "$p is $v in the archive, the build needs ${upstream[$p]}"
  debian_version[$p]=$v
done

key=$( { for p in "${packages[@]}"; do echo "$p=${debian_version[$p]}"; done
         cat "$0"; find "$files" -type f | sort | xargs cat; } | sha256sum | cut -c1-16)
cache=${PELORIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelorin}
prefix=$cache/mingw-deps-$key
mkdir -p "$cache"

# compile_library LIB SOURCE... -- FLAGS...: each source compiled beside
# itself, all at once, then archived into LIB; any compile that fails stops
# the build with its own errors above, never an archive of what was left.
compile_library() {
  local lib=$1 srcs=() objs=() pids=() failed=0
  shift
  while [ "$1" != -- ]; do srcs+=("$1"); shift; done
  shift
  for src in "${srcs[@]}"; do
    $cc "$@" -w -c "$src" -o "${src%.c}.o" &
    pids+=($!)
    objs+=("${src%.c}.o")
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" = 0 ] || die "compiling ${lib##*/} failed (the compiler's errors are above)"
  $ar rcs "$lib" "${objs[@]}"
}

build() {
  local work=$1 out=$2
  cd "$work"
  for p in "${packages[@]}"; do
    # By source name: a binary package of the same name (brotli) may have a
    # newer version apt holds no sources for.
    apt-get source -q --only-source "$p=${debian_version[$p]}" >"$work/fetch-$p.log" 2>&1 \
      || { cat "$work/fetch-$p.log" >&2; die "apt-get source $p failed"; }
  done
  mkdir -p "$out/include" "$out/lib"

  # libev: one translation unit; its settings in a header of ours.
  local ev=$work/libev-${upstream[libev]}
  (cd "$ev" && $cc -O2 -DNDEBUG -DEV_CONFIG_H="\"$files/ev_config.h\"" -w -c ev.c -o ev.o)
  $ar rcs "$out/lib/libev.a" "$ev/ev.o"
  cp "$ev/ev.h" "$out/include/"

  # udns: its own configure cannot cross-compile; its Windows code needs no
  # settings beyond WINDOWS and IPv6, and finds inet_pton in Winsock through
  # the POSIX names its address conversions include.
  local udns=$work/udns-${upstream[udns]} srcs=()
  for src in udns_dn udns_dntosp udns_parse udns_resolver udns_init udns_misc udns_XtoX \
             udns_rr_a udns_rr_ptr udns_rr_mx udns_rr_txt udns_bl udns_codes udns_rr_srv \
             udns_rr_naptr udns_jran; do
    srcs+=("$udns/$src.c")
  done
  compile_library "$out/lib/libudns.a" "${srcs[@]}" -- \
    -O2 -DWINDOWS -DHAVE_IPv6 -DHAVE_INET_PTON_NTOP -D_WIN32_WINNT=0x0601 -I"$files/udns_include"
  cp "$udns/udns.h" "$out/include/"

  local cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
                      -DCMAKE_C_COMPILER=$cc -DCMAKE_AR=$(command -v $ar)
                      -DBUILD_SHARED_LIBS=OFF)

  # mbedtls: only the crypto library; its generated files ship in the tarball.
  local tls=$work/mbedtls-${upstream[mbedtls]}
  cmake -S "$tls" -B "$tls/build" "${cmake_common[@]}" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
        -DGEN_FILES=OFF -DMBEDTLS_FATAL_WARNINGS=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF >/dev/null
  cmake --build "$tls/build" --target mbedcrypto -j "$jobs" >/dev/null
  cp "$tls/build/library/libmbedcrypto.a" "$out/lib/"
  cp -r "$tls/include/mbedtls" "$tls/include/psa" "$out/include/"

  # libmaxminddb: the library alone.
  local mmdb=$work/libmaxminddb-${upstream[libmaxminddb]}
  cmake -S "$mmdb" -B "$mmdb/build" "${cmake_common[@]}" -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$mmdb/build" --target maxminddb -j "$jobs" >/dev/null
  cp "$mmdb/build/libmaxminddb.a" "$out/lib/"
  cp "$mmdb/include/maxminddb.h" "$mmdb/include/maxminddb_config.h" "$out/include/"

  # brotli: the decoder alone (qmvacc's page files are compressed at build
  # time), with the common part it needs.
  local br=$work/brotli-${upstream[brotli]}
  compile_library "$out/lib/libbrotlidec.a" "$br"/c/common/*.c "$br"/c/dec/*.c -- -O2 -DNDEBUG -I"$br/c/include"
  cp -r "$br/c/include/brotli" "$out/include/"
}

(
  flock 9
  if [ ! -f "$prefix/.complete" ]; then
    work=$(mktemp -d "$cache/build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "windows-deps: building ${packages[*]} for Windows from Debian's sources into $prefix" \
         "(about two minutes on two cores, once)" >&2
    build "$work" "$work/prefix" >&2
    rm -rf "$prefix"
    mv "$work/prefix" "$prefix"
    touch "$prefix/.complete"
  fi
) 9>"$cache/mingw-deps.lock"
echo "$prefix"
