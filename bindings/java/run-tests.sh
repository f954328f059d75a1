#!/usr/bin/env bash
# run-tests.sh OUT_DIR [TEST NAME...]: runs the Java tests built by build.sh into OUT_DIR.
# The libraries come from DRAVIK_LIBRARY_PATH (or the system's loader); the sources
# the tests read from DRAVIK_SOURCE_DIR (default: this repository).
set -euo pipefail
export DRAVIK_SOURCE_DIR=${DRAVIK_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
out=$1
shift
jna=${JNA_JAR:-/usr/share/java/jna.jar}
exec java -cp "$jna:$out/dravik.jar:$out/test-classes" dravik.BindingsTest "$@"
