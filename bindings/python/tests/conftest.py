"""Shared fixtures. The libraries come from DRAVIK_LIBRARY_PATH (CTest sets it
to the build tree) or from the system's loader; DRAVIK_SOURCE_DIR names the
source tree (found from this file when unset) for the header checks."""

from __future__ import annotations

import gc
import os
import pathlib
from typing import Iterator, Optional

import pytest


def source_dir() -> Optional[pathlib.Path]:
    env = os.environ.get("DRAVIK_SOURCE_DIR")
    if env:
        return pathlib.Path(env)
    for parent in pathlib.Path(__file__).resolve().parents:
        if (parent / "include" / "dravikclient.h").exists():
            return parent
    return None


@pytest.fixture
def source_tree() -> pathlib.Path:
    root = source_dir()
    if root is None:
        pytest.skip("the source tree is not available (set DRAVIK_SOURCE_DIR)")
    return root


@pytest.fixture
def simulated() -> Iterator[None]:
    """An empty simulated platform, reset again afterwards."""
    from dravik import simulation

    gc.collect()  # objects of earlier tests
    simulation.reset()
    yield
    gc.collect()
    simulation.reset()
