"""Byte counts, element counts and durations, as the tool reads and writes them."""

import re
from typing import List

from .errors import UsageError

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB


def format_bytes(count: float) -> str:
    """A byte count in the largest binary unit it reaches, to 3 significant
    digits: "2 KiB", "2.83 KiB", "45.3 MiB"."""
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if count >= unit:
            return f"{count / unit:.3g} {name}"
    return f"{count:.0f} B"


def exact_bytes(count: int) -> str:
    """A byte count in the largest unit that divides it, as the programs print
    cache sizes: "32 KiB", "7680 KiB", "12 B"."""
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if count >= unit and count % unit == 0:
            return f"{count // unit} {name}"
    return f"{count} B"


_SIZE_UNITS = (("GiB", GIB), ("MiB", MIB), ("KiB", KIB), ("B", 1))

# The most elements per array (and samples) the programs take: their -s
# and -r are C ints.
MOST_ELEMENTS = 2147483647


def _digits_value(digits: str) -> int:
    """The value of ASCII digits, or 10**20 for more than 20 of them: past
    any range the tool takes, and int() refuses thousands of digits."""
    stripped = digits.lstrip("0")
    return 10 ** 20 if len(stripped) > 20 else int(digits)


def _shown(text: str) -> str:
    """An item of a command line as a message shows it: a long one cut short."""
    return repr(text if len(text) <= 40 else text[:30] + "...")


def parse_size(text: str) -> int:
    """One --sizes item as an element count. A bare whole number is a count of
    elements (doubles) per array; a number with B, KiB, MiB or GiB is the
    bytes of one array and must be a whole number of 8-byte elements."""
    item = text.strip()
    unit = None
    for suffix, multiple in _SIZE_UNITS:
        if item.endswith(suffix):
            unit, item = multiple, item[: -len(suffix)].strip()
            break
    shown = _shown(text.strip())
    if not (item.isascii() and item.isdigit()):
        raise UsageError(f"--sizes: {shown} is not a size; give an element count (4096) "
                         f"or bytes per array (32KiB, 1MiB, 4096B)")
    number = _digits_value(item)
    if number == 0:
        raise UsageError(f"--sizes: {shown}: a size must be at least one element")
    if unit is not None and (number * unit) % 8:
        raise UsageError(f"--sizes: {shown} is not a whole number of 8-byte elements")
    elements = number if unit is None else number * unit // 8
    if elements > MOST_ELEMENTS:
        raise UsageError(f"--sizes: {shown} is more than {MOST_ELEMENTS} elements, the most a program takes")
    return elements


def parse_count(option: str, text: str, lowest: int, highest: int) -> int:
    """A whole number in ASCII digits between lowest and highest."""
    if not (text.isascii() and text.isdigit()) or not lowest <= _digits_value(text) <= highest:
        raise UsageError(f"{option}: must be between {lowest} and {highest}, in ASCII digits")
    return int(text)


_DECIMAL = re.compile(r"(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def parse_seconds(option: str, text: str, lowest: float, highest: float) -> float:
    """Decimal seconds (digits, a point, an exponent: 0.005, 5e-3) between
    lowest and highest; no hexadecimal, inf, nan or digits of other scripts."""
    if not _DECIMAL.fullmatch(text) or not lowest <= float(text) <= highest:
        raise UsageError(f"{option}: must be between {lowest:g} and {highest:g} seconds, in decimal")
    return float(text)


def parse_sizes(text: str) -> List[int]:
    """The element counts of a comma-separated --sizes list, ascending, each once."""
    items = text.split(",")
    if not any(item.strip() for item in items):
        raise UsageError("--sizes: the list is empty")
    return sorted({parse_size(item) for item in items})


def threads_text(threads: int) -> str:
    return f"{threads} thread{'' if threads == 1 else 's'}"



def duration_text(seconds: float) -> str:
    seconds = max(0, round(seconds))
    return f"{seconds} s" if seconds < 60 else f"{seconds // 60} min {seconds % 60:02d} s"
