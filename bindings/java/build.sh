#!/usr/bin/env bash
# build.sh [OUT_DIR]: compiles the Java bindings with javac against Debian's JNA
# (libjna-java) into OUT_DIR/dravik.jar (default: build/java in the repository),
# and the tests and the README example into OUT_DIR/test-classes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build/java}
jna=${JNA_JAR:-/usr/share/java/jna.jar}
[ -f "$jna" ] || { echo "JNA not found at $jna (Debian: apt-get install libjna-java)" >&2; exit 1; }
rm -rf "$out/classes" "$out/test-classes"
mkdir -p "$out/classes" "$out/test-classes"
javac --release 17 -Xlint:all -encoding UTF-8 -cp "$jna" -d "$out/classes" $(find "$here/src" -name '*.java' | sort)
jar cf "$out/dravik.jar" -C "$out/classes" .
javac --release 17 -Xlint:all -encoding UTF-8 -cp "$jna:$out/dravik.jar" -d "$out/test-classes" \
  $(find "$here/test" "$here/examples" -name '*.java' | sort)
echo "built $out/dravik.jar"
