"""C prototypes as text, parsed into (name, result type, parameter types).

The binding's declarations (``_signatures.py``) are written as C prototypes,
spelled as in the public headers. This module turns such text into
:class:`Prototype` records; the same parser reads the headers in the tests, so
a declaration that no longer matches its header is caught there.
"""

from __future__ import annotations

import re
from typing import Dict, List, NamedTuple, Tuple

__all__ = [
    "Prototype",
    "parse_prototypes",
    "parse_xmacro",
    "parameter_names",
    "normalize_type",
    "strip_comments",
]

_QUALIFIERS = {"const", "struct", "volatile", "enum", "unsigned", "signed"}
_TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|\*|\.\.\.")


class Prototype(NamedTuple):
    name: str
    result: str
    params: Tuple[str, ...]
    variadic: bool

    def c_text(self) -> str:
        params = list(self.params) + (["..."] if self.variadic else [])
        return f"{self.result} {self.name}({', '.join(params) or 'void'})"


def strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def normalize_type(text: str, *, has_name: bool = True) -> str:
    """'const int16_t *samples' -> 'const int16_t *'; 'PlatStringRef s' -> 'PlatStringRef'."""
    tokens = _TOKEN.findall(text)
    words = [t for t in tokens if t not in _QUALIFIERS and t != "*"]
    if has_name and tokens and tokens[-1] not in ("*",) and tokens[-1] not in _QUALIFIERS and len(words) >= 2:
        tokens = tokens[:-1]
    out = ""
    for t in tokens:
        out += " *" if t == "*" else (" " + t)
    return re.sub(r"\s+", " ", out).strip().replace("* *", "**")


def _split_params(text: str) -> List[str]:
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.strip() for p in parts]


_PROTO = re.compile(
    r"(?P<result>[A-Za-z_][A-Za-z_0-9 \*]*?[\s\*])(?P<name>[A-Za-z_][A-Za-z_0-9]*)\s*\((?P<params>[^()]*)\)\s*;"
)
_DROP = re.compile(r"\b(DRAVIK_EXPORT|PLAT_EXPORT|extern\s+\"C\"|extern)\b")


def parse_prototypes(text: str) -> List[Prototype]:
    """Every top-level function prototype in `text` (comments and preprocessor lines removed)."""
    text = strip_comments(text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    text = _DROP.sub(" ", text)
    text = text.replace("{", ";").replace("}", ";")
    out = []
    for m in _PROTO.finditer(text):
        result = normalize_type(m.group("result"), has_name=False)
        if result.split(" ")[0] in ("typedef", "return"):
            continue
        params = _split_params(m.group("params"))
        variadic = bool(params) and params[-1] == "..."
        if variadic:
            params = params[:-1]
        types = tuple(normalize_type(p) for p in params)
        if types == ("void",):
            types = ()
        out.append(Prototype(m.group("name"), result, types, variadic))
    return out


_PROTOTYPE_NAMES = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\s*\(([^()]*)\)\s*;")
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")


def parameter_names(text: str) -> Dict[str, Tuple[str, ...]]:
    """Function name -> its parameter names as written in the prototypes of
    `text` (``p0``, ``p1``... for unnamed parameters; none for ``(void)``)."""
    names: Dict[str, Tuple[str, ...]] = {}
    for m in _PROTOTYPE_NAMES.finditer(strip_comments(text)):
        params = [p for p in _split_params(m.group(2)) if p not in ("void", "...")]
        out = []
        for i, p in enumerate(params):
            named = normalize_type(p) != normalize_type(p, has_name=False)
            out.append(_IDENTIFIER.findall(p)[-1] if named else f"p{i}")
        names[m.group(1)] = tuple(out)
    return names


def parse_xmacro(text: str, macro: str = "DRAVIK_SPEEXDSP_FUNCTION") -> List[Prototype]:
    """Entries `MACRO(result, name, (parameters), (arguments))` of an X-macro list."""
    text = strip_comments(text)
    out: List[Prototype] = []
    start = 0
    while True:
        i = text.find(macro + "(", start)
        if i < 0:
            return out
        j = i + len(macro) + 1
        depth, k = 1, j
        while depth:
            depth += {"(": 1, ")": -1}.get(text[k], 0)
            k += 1
        fields = _split_params(text[j : k - 1])
        start = k
        if len(fields) < 3:  # the macro's own definition, e.g. MACRO(ret, name, params, args) in a #define
            continue
        params = fields[2].strip()
        if not (params.startswith("(") and params.endswith(")")):
            continue
        out.extend(parse_prototypes(f"{fields[0]} {fields[1]}{params};"))
