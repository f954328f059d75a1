#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and moves the installed tree
# elsewhere, then, from the moved tree: runs the installed host, and builds
# and runs the consumer once through the CMake package (with components) and
# once through pkg-config. A package that does not have a requested component
# must fail to configure.
set -euo pipefail
build_dir=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix="$work/moved"
libdir=$(find "$prefix" -name 'libdravikclient.so' -printf '%h\n' | head -n 1)

if [ -e "$prefix/bin/dravik" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/dravik" --help >/dev/null
fi

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-build/consumer"

if cmake -S "$here" -B "$work/cmake-missing" -DCMAKE_PREFIX_PATH="$prefix" \
  "-DDRAVIK_COMPONENTS=client;nosuch" >/dev/null 2>&1; then
  echo "find_package(dravik COMPONENTS client nosuch) succeeded" >&2
  exit 1
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
version=$(pkg-config --modversion dravikclient)
${CC:-cc} -o "$work/consumer-pc" "$here/main.c" "-DEXPECTED_VERSION=\"$version\"" \
  $(pkg-config --cflags --libs dravikclient dravikmacaudio)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"
