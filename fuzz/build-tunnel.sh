#!/bin/sh
# Builds the tunnel fuzz target with clang (libFuzzer, ASan, UBSan) into the
# directory given as $1 (default: build-fuzz in the source tree). The
# compiled-in credentials header comes from a configure-only CMake run.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-fuzz}
mkdir -p "$out"
gen="$out/tunnel-config"
if [ ! -f "$gen/generated/tunnel/BuiltinCredentials.h" ]; then
   cmake -S "$src" -B "$gen" -DVIDARO_TESTS=OFF -DVIDARO_BENCH=OFF \
      -DVIDARO_DEV_CLIENT_CREDENTIALS=OFF >/dev/null
fi
CXX=${CXX_FUZZ:-clang++}
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$src -I$gen/generated"
objs=""
# An object is rebuilt when its source or any header it may include changed.
newest_header=$(ls -t "$src"/runtime/*.h "$src"/platform/*.h "$src"/tunnel/*.h | head -n 1)
sources=""
for f in "$src"/runtime/*.cpp "$src"/platform/*.cpp "$src"/tunnel/*.cpp; do
   sources="$sources $(echo "$f" | sed "s|^$src/||; s|\.cpp$||")"
done
for f in $sources fuzz/TunnelFuzz; do
   o="$out/$(echo "$f" | tr / _).o"
   if [ ! -f "$o" ] || [ "$src/$f.cpp" -nt "$o" ] || [ "$newest_header" -nt "$o" ]; then
      $CXX $flags -c "$src/$f.cpp" -o "$o" &
   fi
   objs="$objs $o"
done
wait
# shellcheck disable=SC2086
$CXX $flags -o "$out/tunnel_fuzz" $objs $(pkg-config --libs libcares openssl) -lpthread
echo "$out/tunnel_fuzz"
