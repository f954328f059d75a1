"""Loading the three libraries and declaring every exported symbol with ctypes.

The declarations come from the C prototypes of ``_signatures.py``; nothing here
names a function by hand. Each function is called through a range check of its
integer arguments (``_ranges.py``). A library is loaded on first use:

* from the directories in ``DRAVIK_LIBRARY_PATH`` (separated by ``os.pathsep``;
  a directory that does not hold the library is searched one level down, so
  the build directory itself works), and only from there when it is set;
* otherwise through the system's loader by soname (``libdravikclient.so.1``
  ...): an installed prefix the loader knows (``ldconfig``) or
  ``LD_LIBRARY_PATH``.

libdravikplatform is always loaded before libdravikmacaudio, so that the
sound library binds to the very platform library whose simulated devices the
host declares.

Functions are looked up with dlsym on the library's handle, which also
searches its dependencies: on a libdravikclient that does not export
speexdsp's decorrelator yet, the optional ``speex_decorrelate*`` functions
resolve to libspeexdsp's own. Which names a library really exports is checked
with its dynamic symbol table in the tests.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER
from typing import Any, Callable, Dict, Iterable, List, Optional

from . import _signatures
from ._cdecl import Prototype, parameter_names, parse_prototypes
from ._ranges import CheckedFunction

__all__ = [
    "Library",
    "LibraryNotFoundError",
    "library",
    "client",
    "macaudio",
    "platform",
    "prototypes",
    "DeviceInfo",
    "PlatStreamFormat",
    "PlatTimeStamp",
    "PlatBuffer",
    "PlatBufferList",
    "PlatComponentDescription",
    "DravikSimFault",
    "DravikProviderStats",
    "JitterBufferPacket",
    "TEXT_FIELD_BYTES",
]

TEXT_FIELD_BYTES = 4096


class LibraryNotFoundError(OSError):
    """A dravik library could not be loaded."""


# ---- Structures of the public headers ---------------------------------------


class DeviceInfo(ctypes.Structure):
    """dravikmacaudio/sound.h: one device in one direction (released by the binding)."""

    pass


DeviceInfo._fields_ = [
    ("name", ctypes.c_char * TEXT_FIELD_BYTES),
    ("uid", ctypes.c_char * TEXT_FIELD_BYTES),
    ("deviceId", ctypes.c_uint32),
    ("uidRef", ctypes.c_void_p),
    ("nextDevice", POINTER(DeviceInfo)),
]


class PlatStreamFormat(ctypes.Structure):
    _fields_ = [
        ("mSampleRate", ctypes.c_double),
        ("mFormatID", ctypes.c_uint32),
        ("mFormatFlags", ctypes.c_uint32),
        ("mBytesPerPacket", ctypes.c_uint32),
        ("mFramesPerPacket", ctypes.c_uint32),
        ("mBytesPerFrame", ctypes.c_uint32),
        ("mChannelsPerFrame", ctypes.c_uint32),
        ("mBitsPerChannel", ctypes.c_uint32),
        ("mReserved", ctypes.c_uint32),
    ]


class PlatTimeStamp(ctypes.Structure):
    _fields_ = [
        ("mSampleTime", ctypes.c_double),
        ("mHostTime", ctypes.c_uint64),
        ("mFlags", ctypes.c_uint32),
        ("mReserved", ctypes.c_uint32),
    ]


class PlatBuffer(ctypes.Structure):
    _fields_ = [
        ("mNumberChannels", ctypes.c_uint32),
        ("mDataByteSize", ctypes.c_uint32),
        ("mData", ctypes.c_void_p),
    ]


class PlatBufferList(ctypes.Structure):
    """Declared room is one buffer, as in the header."""

    _fields_ = [("mNumberBuffers", ctypes.c_uint32), ("mBuffers", PlatBuffer * 1)]


class PlatComponentDescription(ctypes.Structure):
    _fields_ = [
        ("componentType", ctypes.c_uint32),
        ("componentSubType", ctypes.c_uint32),
        ("componentManufacturer", ctypes.c_uint32),
        ("componentFlags", ctypes.c_uint32),
        ("componentFlagsMask", ctypes.c_uint32),
    ]


class DravikSimFault(ctypes.Structure):
    _fields_ = [
        ("call", ctypes.c_char_p),
        ("property", ctypes.c_uint32),
        ("status", ctypes.c_int32),
        ("skip", ctypes.c_uint32),
        ("times", ctypes.c_int32),
    ]


class DravikProviderStats(ctypes.Structure):
    _fields_ = [
        ("provider", ctypes.c_char_p),
        ("underflows", ctypes.c_uint64),
        ("overflows", ctypes.c_uint64),
        ("failedStreams", ctypes.c_uint64),
        ("framesPlayed", ctypes.c_uint64),
        ("framesCaptured", ctypes.c_uint64),
    ]


class JitterBufferPacket(ctypes.Structure):
    """<speex/speex_jitter.h>"""

    _fields_ = [
        ("data", ctypes.c_char_p),
        ("len", ctypes.c_uint32),
        ("timestamp", ctypes.c_uint32),
        ("span", ctypes.c_uint32),
        ("sequence", ctypes.c_uint16),
        ("user_data", ctypes.c_uint32),
    ]


# ---- C type names -> ctypes --------------------------------------------------

_SCALARS: Dict[str, Any] = {
    "void": None,
    "char": ctypes.c_char,
    "int": ctypes.c_int,
    "int8_t": ctypes.c_int8,
    "int16_t": ctypes.c_int16,
    "int32_t": ctypes.c_int32,
    "int64_t": ctypes.c_int64,
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
    "uint64_t": ctypes.c_uint64,
    "size_t": ctypes.c_size_t,
    "float": ctypes.c_float,
    "double": ctypes.c_double,
    # typedefs of the headers
    "spx_int16_t": ctypes.c_int16,
    "spx_uint16_t": ctypes.c_uint16,
    "spx_int32_t": ctypes.c_int32,
    "spx_uint32_t": ctypes.c_uint32,
    "PlatStatus": ctypes.c_int32,
    "PlatDeviceId": ctypes.c_uint32,
    "PlatPropertyId": ctypes.c_uint32,
    "PlatBool": ctypes.c_uint8,
    "PlatDuration": ctypes.c_int32,
    "DravikSimClock": ctypes.c_int,  # a C enum
}
# Typedefs that are themselves pointers to opaque records.
_POINTER_TYPEDEFS = frozenset({"PlatComponent", "PlatUnit", "PlatRegionId", "PlatStringRef"})
# Records a host only ever holds by address.
_OPAQUE = frozenset(
    {
        "SampleQueue",
        "Spline",
        "SpeexBuffer",
        "SpeexEchoState",
        "SpeexPreprocessState",
        "SpeexResamplerState",
        "SpeexDecorrState",
        "JitterBuffer",
        "PlatStringRecord",
    }
)
_STRUCTS: Dict[str, Any] = {
    "DeviceInfo": DeviceInfo,
    "PlatStreamFormat": PlatStreamFormat,
    "PlatTimeStamp": PlatTimeStamp,
    "PlatBuffer": PlatBuffer,
    "PlatBufferList": PlatBufferList,
    "PlatComponentDescription": PlatComponentDescription,
    "DravikSimFault": DravikSimFault,
    "DravikProviderStats": DravikProviderStats,
    "JitterBufferPacket": JitterBufferPacket,
}


def ctype_of(c_type: str, *, result: bool = False) -> Any:
    """The ctypes type for a normalized C type such as 'const int16_t *'."""
    words = [w for w in c_type.replace("*", " * ").split() if w not in ("const", "struct", "enum")]
    stars = words.count("*")
    base = [w for w in words if w != "*"]
    if len(base) != 1:
        raise TypeError(f"unsupported C type {c_type!r}")
    name = base[0]
    if name in _POINTER_TYPEDEFS:
        name, stars = "void", stars + 1
    if stars == 0:
        if name in _SCALARS:
            return _SCALARS[name]
        raise TypeError(f"unsupported C type {c_type!r}")
    if stars == 1:
        if name == "char":
            # const char * is a NUL-terminated input (or a result string);
            # char * is a buffer the function writes.
            return ctypes.c_char_p if ("const" in c_type or result) else POINTER(ctypes.c_char)
        if name == "void" or name in _OPAQUE:
            return ctypes.c_void_p
        if name in _STRUCTS:
            return POINTER(_STRUCTS[name])
        if name in _SCALARS and _SCALARS[name] is not None:
            return POINTER(_SCALARS[name])
    if stars == 2 and (name == "void" or name in _OPAQUE):
        return POINTER(ctypes.c_void_p)
    raise TypeError(f"unsupported C type {c_type!r}")


def prototypes(library_name: str) -> List[Prototype]:
    """The declared prototypes of one library ('dravikclient', 'dravikmacaudio', 'dravikplatform')."""
    return parse_prototypes(_signatures.FUNCTIONS[library_name])


# ---- Loading -----------------------------------------------------------------


def _library_files(stem: str) -> List[str]:
    names = [f"lib{stem}.so.1", f"lib{stem}.so"]
    path = os.environ.get("DRAVIK_LIBRARY_PATH")
    if not path:
        return names
    dirs = [d for d in path.split(os.pathsep) if d]
    for d in dirs:
        for name in names:
            candidate = os.path.join(d, name)
            if os.path.exists(candidate):
                return [os.path.abspath(candidate)]
    for d in dirs:
        try:
            subdirs = sorted(e.path for e in os.scandir(d) if e.is_dir())
        except OSError:
            continue
        for sub in subdirs:
            for name in names:
                candidate = os.path.join(sub, name)
                if os.path.exists(candidate):
                    return [os.path.abspath(candidate)]
    raise LibraryNotFoundError(f"lib{stem}.so.1 is in none of DRAVIK_LIBRARY_PATH={path!r} (nor one level below)")


class Library:
    """One loaded library: every declared function as an attribute, a
    :class:`~dravik._ranges.CheckedFunction` that refuses integers beyond the
    range of their C types before calling. ``functions`` holds the ctypes
    functions themselves (argtypes and restype set, no range checks)."""

    def __init__(self, name: str) -> None:
        self.name = name
        errors = []
        self.cdll: Optional[ctypes.CDLL] = None
        for candidate in _library_files(name):
            try:
                self.cdll = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as e:
                errors.append(str(e))
        if self.cdll is None:
            raise LibraryNotFoundError(
                f"cannot load lib{name}: {'; '.join(errors)}. Install the libraries (and run ldconfig), "
                "or point DRAVIK_LIBRARY_PATH at the directories that hold them."
            )
        self.functions: Dict[str, Any] = {}
        names = parameter_names(_signatures.FUNCTIONS[name])
        for proto in prototypes(name):
            try:
                fn = getattr(self.cdll, proto.name)
            except AttributeError:
                raise LibraryNotFoundError(f"{self.path} does not export {proto.name}") from None
            fn.restype = ctype_of(proto.result, result=True)
            fn.argtypes = [ctype_of(p) for p in proto.params]
            self.functions[proto.name] = fn
            setattr(self, proto.name, CheckedFunction(proto, names[proto.name], fn))
        self.data: Dict[str, Any] = {}
        for dname, dtype in _signatures.DATA.get(name, {}).items():
            self.data[dname] = ctype_of(dtype).in_dll(self.cdll, dname)
            setattr(self, dname, self.data[dname].value)

    def __repr__(self) -> str:
        return f"<dravik library {self.name} from {self.path}>"


_LOAD_ORDER = ("dravikplatform", "dravikmacaudio", "dravikclient")
_loaded: Dict[str, Library] = {}
_lock = threading.Lock()


def library(name: str) -> Library:
    """The loaded library `name`, loading it (and the platform before the sound library) on first use."""
    lib = _loaded.get(name)
    if lib is not None:
        return lib
    if name not in _LOAD_ORDER:
        raise ValueError(f"unknown library {name!r}")
    with _lock:
        if name == "dravikmacaudio" and "dravikplatform" not in _loaded:
            _loaded["dravikplatform"] = Library("dravikplatform")
        if name not in _loaded:
            _loaded[name] = Library(name)
        return _loaded[name]


def client() -> Library:
    return library("dravikclient")


def macaudio() -> Library:
    return library("dravikmacaudio")


def platform() -> Library:
    return library("dravikplatform")


def all_libraries() -> Iterable[Library]:
    return [library(n) for n in _LOAD_ORDER]


def _libc_free() -> Callable[[int], None]:
    libc = ctypes.CDLL(None)
    free = libc.free
    free.argtypes = [ctypes.c_void_p]
    free.restype = None
    return free


free = _libc_free()
