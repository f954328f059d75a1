"""The declarations cannot drift from the libraries or the headers."""

from __future__ import annotations

import ctypes
import pathlib
import re
import shutil
import subprocess
from typing import Dict, List, Set

import pytest

from dravik import _cdecl, _native, _signatures

LIBRARIES = ("dravikclient", "dravikmacaudio", "dravikplatform")


def loaded_path(name: str) -> str:
    lib = _native.library(name)
    if pathlib.Path(lib.path).is_absolute():
        return lib.path
    # Loaded by soname: find the file this process mapped.
    for line in pathlib.Path("/proc/self/maps").read_text().splitlines():
        path = line.split()[-1]
        if f"/lib{name}.so" in path:
            return path
    raise AssertionError(f"lib{name} is not mapped")


def exported(name: str) -> Dict[str, str]:
    """Defined dynamic symbols of the built library: name -> nm type letter."""
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the libraries' dynamic symbols"
    out = subprocess.run(
        [nm, "-D", "--defined-only", "--format=posix", loaded_path(name)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[1] != "A":
            symbols[fields[0].split("@")[0]] = fields[1]
    return symbols


@pytest.mark.parametrize("name", LIBRARIES)
def test_declared_names_are_the_exported_names(name: str) -> None:
    symbols = exported(name)
    c_symbols = {s for s in symbols if not s.startswith("_Z")}  # C++ (class AES) is not bound
    functions = {p.name for p in _native.prototypes(name)}
    data = set(_signatures.DATA.get(name, {}))
    declared = functions | data
    assert not (c_symbols - declared), f"exported but not declared in _signatures.py: {sorted(c_symbols - declared)}"
    missing = declared - c_symbols
    assert not missing, f"declared but not exported: {sorted(missing)}"
    for f in functions & c_symbols:
        assert symbols[f] in "TtWi", f"{f} is not a function ({symbols[f]})"
    for d in data:
        assert symbols[d] in "RrDdBbGgVv", f"{d} is not data ({symbols[d]})"


@pytest.mark.parametrize("name", LIBRARIES)
def test_every_declaration_has_ctypes_types(name: str) -> None:
    lib = _native.library(name)
    for proto in _native.prototypes(name):
        fn = lib.functions[proto.name]
        assert fn.restype == _native.ctype_of(proto.result, result=True)
        assert list(fn.argtypes) == [_native.ctype_of(p) for p in proto.params]
    # Handles are 64-bit: no int64_t result may be declared as a C int.
    for proto in _native.prototypes(name):
        if proto.result == "int64_t":
            assert ctypes.sizeof(lib.functions[proto.name].restype) == 8


def _header_prototypes(root: pathlib.Path) -> Dict[str, _cdecl.Prototype]:
    found: Dict[str, _cdecl.Prototype] = {}
    headers = sorted(root.glob("include/**/*.h")) + sorted(root.glob("platform/include/**/*.h"))
    for header in headers:
        for proto in _cdecl.parse_prototypes(header.read_text()):
            found.setdefault(proto.name, proto)
    lists = sorted(root.glob("libdravikclient/**/speexdsp_functions.h")) or sorted(
        p for p in root.glob("**/speexdsp_functions.h") if not p.relative_to(root).parts[0].startswith("build")
    )
    assert lists, "libdravikclient's list of speexdsp functions (speexdsp_functions.h) not found"
    for proto in _cdecl.parse_xmacro(lists[0].read_text()):
        found.setdefault(proto.name, proto)
    speex_echo = pathlib.Path("/usr/include/speex/speex_echo.h")
    if speex_echo.exists():
        for proto in _cdecl.parse_prototypes(speex_echo.read_text()):
            found.setdefault(proto.name, proto)
    return found


def test_declarations_match_the_headers(source_tree: pathlib.Path) -> None:
    headers = _header_prototypes(source_tree)
    mismatches: List[str] = []
    for name in LIBRARIES:
        for proto in _native.prototypes(name):
            header = headers.get(proto.name)
            if header is None:
                mismatches.append(f"{proto.name}: no prototype in the headers")
            elif header != proto:
                mismatches.append(f"{proto.c_text()}  !=  header: {header.c_text()}")
    assert not mismatches, "\n".join(mismatches)


def test_data_symbols() -> None:
    from dravik import sound

    lib = _native.macaudio()
    assert lib.QUEUE_SIZE == sound.QUEUE_SIZE == 100000
    assert lib.FRAMESIZE == sound.FRAMESIZE == 512


STRUCTS = {
    "DeviceInfo": (_native.DeviceInfo, "dravikmacaudio/sound.h"),
    "PlatStreamFormat": (_native.PlatStreamFormat, "dravikplatform/types.h"),
    "PlatTimeStamp": (_native.PlatTimeStamp, "dravikplatform/types.h"),
    "PlatBuffer": (_native.PlatBuffer, "dravikplatform/types.h"),
    "PlatBufferList": (_native.PlatBufferList, "dravikplatform/types.h"),
    "PlatComponentDescription": (_native.PlatComponentDescription, "dravikplatform/audio_unit.h"),
    "DravikSimFault": (_native.DravikSimFault, "dravikplatform/simulation.h"),
    "JitterBufferPacket": (_native.JitterBufferPacket, "speex/speex_jitter.h"),
}


def test_struct_layouts_match_the_compiler(source_tree: pathlib.Path, tmp_path: pathlib.Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to compare the structure layouts with")
    lines = ["#include <stdio.h>", "#include <stddef.h>"]
    lines += sorted({f"#include <{h}>" for _, h in STRUCTS.values()})
    lines.append("int main(void) {")
    for cname, (struct, _) in STRUCTS.items():
        lines.append(f'  printf("{cname} size %zu\\n", sizeof({cname}));')
        for field, *_ in struct._fields_:
            lines.append(f'  printf("{cname} {field} %zu\\n", offsetof({cname}, {field}));')
    lines.append("  return 0;\n}")
    src = tmp_path / "layout.c"
    src.write_text("\n".join(lines))
    exe = tmp_path / "layout"
    subprocess.run(
        [cc, "-I", str(source_tree / "include"), "-I", str(source_tree / "platform" / "include"), str(src), "-o", str(exe)],
        check=True,
    )
    expected: Set[str] = set()
    for cname, (struct, _) in STRUCTS.items():
        expected.add(f"{cname} size {ctypes.sizeof(struct)}")
        for field, *_ in struct._fields_:
            expected.add(f"{cname} {field} {getattr(struct, field).offset}")
    actual = set(subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.splitlines())
    assert actual == expected
