#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then builds and runs the
# consumer once through the CMake package and once through pkg-config.
set -euo pipefail
build_dir=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libdravikclient.so' -printf '%h\n' | head -n 1)

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
${CC:-cc} -o "$work/consumer-pc" "$here/main.c" $(pkg-config --cflags --libs dravikclient dravikmacaudio)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
