#!/usr/bin/env bash
# build.sh <flavour> [target...]: configures and builds one flavour into
# build/<flavour>, all of it or only the targets named.
#   asan     sanitizers on (AddressSanitizer + UndefinedBehaviorSanitizer), tests and benchmarks
#   tsan     ThreadSanitizer: only the bridge library and its threaded tests
#   release  optimised, for the run command and the benchmarks
#   windows  Windows x64 cross build (mingw-w64), tests run under Wine
#   fuzz     libFuzzer targets, clang with AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:?usage: build.sh asan|tsan|release|windows|fuzz [target...]}
shift
targets=("$@")
case "$flavour" in
  # Line tables only (-g1): the sanitizers' reports keep their file:line, and
  # the test build takes about 6% less CPU time than with -g. The benchmarks
  # build here too, for their smoke runs: the libraries they link are built
  # already, so it costs only their own sources.
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
               -DPELORIN_SANITIZE=ON -DPELORIN_BUILD_TESTS=ON -DPELORIN_BUILD_BENCHMARKS=ON) ;;
  # Optimised a little (-O1): the threaded tests run several times faster
  # under ThreadSanitizer than unoptimised, and its reports keep their lines.
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
               -DPELORIN_THREAD_SANITIZE=ON -DPELORIN_BUILD_TESTS=ON) ;;
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=OFF -DPELORIN_BUILD_BENCHMARKS=ON) ;;
  windows) flags=(-DCMAKE_BUILD_TYPE=Release -DPELORIN_BUILD_TESTS=ON
                  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
                  -DPELORIN_WINDOWS_DEPS="$(scripts/windows-deps.sh)") ;;
  fuzz) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=ON -DPELORIN_BUILD_TESTS=OFF
               -DPELORIN_BUILD_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

# A compile cache shared by every checkout on the machine: paths below the
# checkout are hashed relative to it (base_dir) and the working folder is left
# out of debug info's hash (hash_dir), so a fresh clone elsewhere reuses what
# an earlier build compiled. The cache lives in the user's cache folder.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}" CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
  flags+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$flavour" ${targets[@]:+--target "${targets[@]}"}
