#!/bin/sh
# Builds the SIP parser fuzz target with clang (libFuzzer, ASan, UBSan) into
# the directory given as $1 (default: build-fuzz in the source tree).
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build-fuzz}
mkdir -p "$out"
CXX=${CXX_FUZZ:-clang++}
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$src"
objs=""
# The parsers and what they stand on: the logger pulls in the runtime and
# the platform layer.
sources="sip/SipMessage sip/Headers sip/Uri sip/Sdp sip/Helper sip/DnsUtil sip/Tuple sip/SipLog sip/Message"
for f in "$src"/runtime/*.cpp "$src"/platform/*.cpp; do
   sources="$sources $(echo "$f" | sed "s|^$src/||; s|\.cpp$||")"
done
for f in $sources fuzz/SipFuzz; do
   o="$out/$(echo "$f" | tr / _).o"
   if [ ! -f "$o" ] || [ "$src/$f.cpp" -nt "$o" ]; then
      $CXX $flags -c "$src/$f.cpp" -o "$o" &
   fi
   objs="$objs $o"
done
wait
# shellcheck disable=SC2086
$CXX $flags -o "$out/sip_fuzz" $objs $(pkg-config --libs libosip2 libcares openssl) -lpthread
echo "$out/sip_fuzz"
