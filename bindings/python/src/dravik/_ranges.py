"""Range checks of the integers the bindings hand to C.

ctypes converts a Python integer to a C integer by keeping its low bits: 2**32 + 4
becomes 4 in an ``int32_t``, -1 becomes 4294967295 in a ``uint32_t``. Every
declared function is called through a :class:`CheckedFunction`, which compares
each integer argument with the range of its parameter's C type (from the
prototypes of ``_signatures.py``) and raises
:class:`~dravik.errors.IntegerRangeError` instead of calling. The wrappers call
:meth:`CheckedFunction.check` first where they would otherwise allocate, claim
or start something for the call; structures are filled through
:func:`new_structure`.
"""

from __future__ import annotations

import ctypes
import operator
from typing import Any, Dict, Optional, Sequence, Tuple

from ._cdecl import Prototype
from .errors import IntegerRangeError

__all__ = ["CheckedFunction", "integer_range", "check_integer", "new_structure"]

# ctypes type codes of the integers: lower case signed, upper case unsigned.
_INTEGER_CODES = frozenset("bBhHiIlLqQ")


def integer_range(ctype: Any) -> Optional[Tuple[int, int]]:
    """(lowest, highest) value of a ctypes integer type; None for any other type."""
    code = getattr(ctype, "_type_", None)
    if not isinstance(code, str) or code not in _INTEGER_CODES:
        return None
    bits = 8 * ctypes.sizeof(ctype)
    if code.islower():
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def _describe(ctype: Any) -> str:
    low, _ = integer_range(ctype) or (0, 0)
    return f"a {8 * ctypes.sizeof(ctype)}-bit {'signed' if low < 0 else 'unsigned'} integer"


def check_integer(value: Any, ctype: Any, what: str, c_type: str = "") -> None:
    """Raises IntegerRangeError when `value`, an integer meant for `ctype`, lies
    outside its range. Values that are not integers (and ctypes objects, which
    have their size already) are left to ctypes, which refuses or takes them."""
    bounds = integer_range(ctype)
    if bounds is None or isinstance(value, ctypes._SimpleCData):
        return
    try:
        number = operator.index(value)
    except TypeError:
        return
    low, high = bounds
    if not low <= number <= high:
        raise IntegerRangeError(
            f"{what} = {number} is outside the range of {c_type or _describe(ctype)} ({low} to {high})"
        )


def _pointee(ctype: Any, c_type: str) -> Tuple[Any, str]:
    """The integer type a pointer parameter points to (for check()), else the type itself."""
    if integer_range(ctype) is None and isinstance(ctype, type) and issubclass(ctype, ctypes._Pointer):
        return ctype._type_, c_type.replace("const ", "").rstrip(" *")
    return ctype, c_type


class CheckedFunction:
    """One declared C function: a call checks every integer argument against
    the range of its parameter's C type, then calls the ctypes function.

    Arguments of a variadic function past its fixed parameters are checked
    against ``int``, the type ctypes passes a Python integer as."""

    __slots__ = ("name", "c_function", "_parameters", "_checked", "_fixed", "_variadic")

    def __init__(self, prototype: Prototype, names: Sequence[str], c_function: Any) -> None:
        self.name = prototype.name
        self.c_function = c_function
        argtypes = list(c_function.argtypes)
        self._parameters: Dict[str, Tuple[Any, str]] = {
            name: (ctype, c_type) for name, ctype, c_type in zip(names, argtypes, prototype.params)
        }
        self._checked = tuple(
            (index, name, ctype, c_type)
            for index, (name, ctype, c_type) in enumerate(zip(names, argtypes, prototype.params))
            if integer_range(ctype) is not None
        )
        self._fixed = len(argtypes)
        self._variadic = prototype.variadic

    def __call__(self, *args: Any) -> Any:
        for index, name, ctype, c_type in self._checked:
            if index < len(args):
                check_integer(args[index], ctype, f"{self.name}: {name}", c_type)
        if self._variadic:
            for index, extra in enumerate(args[self._fixed :], start=self._fixed):
                if isinstance(extra, int):
                    check_integer(extra, ctypes.c_int, f"{self.name}: argument {index + 1}", "int")
        return self.c_function(*args)

    def check(self, **values: Any) -> None:
        """Checks values for the named parameters without calling; for a
        parameter that points to an integer, the integer it will point to."""
        for name, value in values.items():
            try:
                ctype, c_type = self._parameters[name]
            except KeyError:
                raise TypeError(f"{self.name} has no parameter {name!r}") from None
            ctype, c_type = _pointee(ctype, c_type)
            check_integer(value, ctype, f"{self.name}: {name}", c_type)

    @property
    def restype(self) -> Any:
        return self.c_function.restype

    @property
    def argtypes(self) -> Any:
        return self.c_function.argtypes

    @property
    def parameters(self) -> Dict[str, Tuple[Any, str]]:
        """Parameter name -> (ctypes type, C type as declared)."""
        return dict(self._parameters)

    def __repr__(self) -> str:
        return f"<checked C function {self.name}>"


def new_structure(cls: Any, what: str, **fields: Any) -> Any:
    """A ctypes structure `cls` with `fields` set, each integer field checked against its type first."""
    types = {field[0]: field[1] for field in cls._fields_}
    for name, value in fields.items():
        check_integer(value, types[name], f"{what}: {cls.__name__}.{name}")
    return cls(**fields)
