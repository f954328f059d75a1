"""README's binding examples are the example files, and they run."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

BINDINGS = pathlib.Path(__file__).resolve().parents[2]


def readme_blocks(root: pathlib.Path, language: str) -> list:
    text = (root / "README.md").read_text()
    blocks, inside, current = [], None, []
    for line in text.splitlines():
        if inside is None and line.startswith("```"):
            inside = line[3:].strip()
            current = []
        elif inside is not None and line.startswith("```"):
            if inside == language:
                blocks.append("\n".join(current) + "\n")
            inside = None
        elif inside is not None:
            current.append(line)
    return blocks


def test_readme_quotes_the_python_example(source_tree: pathlib.Path) -> None:
    example = (BINDINGS / "python" / "examples" / "example.py").read_text()
    assert example in readme_blocks(source_tree, "python"), "README's Python example differs from examples/example.py"


def test_readme_quotes_the_java_example(source_tree: pathlib.Path) -> None:
    example = (BINDINGS / "java" / "examples" / "Example.java").read_text()
    assert example in readme_blocks(source_tree, "java"), "README's Java example differs from examples/Example.java"


def test_python_example_runs(tmp_path: pathlib.Path) -> None:
    script = BINDINGS / "python" / "examples" / "example.py"
    out = subprocess.run(
        [sys.executable, str(script)], check=True, capture_output=True, text=True, cwd=tmp_path, env=dict(os.environ)
    ).stdout
    assert "mixed sample: 32767" in out
    assert "resampled: 320 samples" in out
    assert "playback devices: ['Simulated speaker']" in out


def test_java_interfaces_are_generated_from_the_prototypes() -> None:
    gen = BINDINGS / "tools" / "gen_java.py"
    result = subprocess.run([sys.executable, str(gen), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
