#!/usr/bin/env bash
# test.sh install WORK_DIR   installs the package into a fresh virtual environment
#                            (WORK_DIR/venv, seeing Debian's numpy, pytest and
#                            cryptography) from a copy of the sources, with no network
# test.sh pytest WORK_DIR [pytest args...]
#                            runs the test suite with that environment's python
# The libraries come from DRAVIK_LIBRARY_PATH (or the system's loader);
# PYTHON names the interpreter to build the environment from (default: python3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=$1
work=$2
shift 2
case "$action" in
  install)
    rm -rf "$work"
    mkdir -p "$work"
    cp -r "$here" "$work/src"   # setuptools builds in the source tree: keep the checkout clean
    rm -rf "$work/src/build" "$work/src/src/"*.egg-info
    "${PYTHON:-python3}" -m venv --system-site-packages "$work/venv"
    "$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-deps --quiet "$work/src"
    "$work/venv/bin/python" -c 'import dravik, sys; print("installed dravik", dravik.__version__, "at", dravik.__file__)'
    ;;
  pytest)
    cd "$work"   # so that `import dravik` finds the installed package, not the sources
    PYTHONDONTWRITEBYTECODE=1 exec "$work/venv/bin/python" -m pytest -p no:cacheprovider \
      --rootdir "$here" -c "$here/pyproject.toml" "$here/tests" "$@"
    ;;
  *)
    echo "usage: test.sh install|pytest WORK_DIR" >&2
    exit 2
    ;;
esac
