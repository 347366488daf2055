"""A points file: the kernels of a user's own code, one row each, read and
checked. CSV with a header row, or JSON (a list of objects), with the keys
of KEYS; docs/points.md describes them and examples/points.csv shows them.

Every fault is refused where it is, by file and row ("line N" of a CSV,
counting the header as line 1; "row N" of a JSON list, from 1), so that a
bad number never reaches a chart."""

import csv
import io
import json
import math
import re
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional

from .document import NotARegularFile, parse_json, read_regular_file, safe_text
from ..errors import UsageError

# The keys of a row: name, flops, bytes and one of seconds and gflops are
# required; threads, level and count are optional. With count (as
# include/roofline/region.h writes it), flops, bytes and seconds are the
# sums over that many executions; the rates and intensity are the same.
# Rows of one name, threads and level that each give count and seconds (a
# program run twice with one ROOFLINE_POINTS) are summed into one point;
# any other name given twice is refused.
KEYS = ("name", "flops", "bytes", "seconds", "gflops", "threads", "level", "count")
REQUIRED = ("name", "flops", "bytes")
LEVELS = ("L1", "L2", "L3", "DRAM")
DEFAULT_LEVEL = "DRAM"
# The intensities (FLOP/B) and rates (GFLOP/s, GB/s) a chart draws: 18
# decades around 1, wide enough for any real kernel or machine, narrow
# enough that every ratio and logarithm of them is a finite double. A point
# or ceiling outside is refused as a mistake in its figures.
PLOTTABLE = (1e-9, 1e9)


class PointsError(UsageError):
    """A points file that cannot be placed; exit status 2."""


class Point(NamedTuple):
    name: str
    flops: float
    bytes: float
    seconds: Optional[float]
    gflops: float
    threads: int
    level: str
    where: str  # "line 3" or "row 2", for messages
    count: int = 1
    counted: bool = False  # the row gave its count

    @property
    def intensity(self) -> float:
        return self.flops / self.bytes


def read_points(path: Path) -> List[Point]:
    """The points of a file, or PointsError naming the file and the row."""
    shown = str(path)
    try:
        data = read_regular_file(path)
    except NotARegularFile as failure:
        raise PointsError(f"{shown}: cannot read it: {failure}")
    except OSError as failure:
        raise PointsError(f"{shown}: cannot read it: {failure.strerror}")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as failure:
        raise PointsError(f"{shown}: not UTF-8 ({failure.reason} at byte {failure.start})")
    text = text[1:] if text.startswith("\ufeff") else text
    if not text.strip():
        raise PointsError(f"{shown}: empty; give a header row and one row per kernel (see examples/points.csv)")
    is_json = path.suffix.lower() == ".json" or (path.suffix.lower() != ".csv" and text.lstrip()[:1] in "[{")
    rows = _json_rows(shown, text) if is_json else _csv_rows(shown, text)
    if not rows:
        raise PointsError(f"{shown}: holds no points, only {'an empty list' if is_json else 'a header row'}")
    points, seen = [], {}
    for where, row in rows:
        point = _point(f"{shown} {where}", where, row)
        if point.name in seen:
            index = seen[point.name]
            first = points[index]
            if not _same_region(first, point):
                raise PointsError(f"{shown} {where}: the name {json.dumps(point.name, ensure_ascii=False)} is "
                                  f"already that of {first.where}; give each kernel a name of its own")
            points[index] = _summed(first, point)
            continue
        seen[point.name] = len(points)
        points.append(point)
    return points


def _same_region(first: Point, later: Point) -> bool:
    """Two rows of one region, as include/roofline/region.h appends them
    for each run of a program: both with their count and seconds, of the
    same threads and level."""
    return (first.counted and later.counted and first.seconds is not None and later.seconds is not None
            and (first.threads, first.level) == (later.threads, later.level))


def _summed(first: Point, later: Point) -> Point:
    flops, moved, seconds = first.flops + later.flops, first.bytes + later.bytes, first.seconds + later.seconds
    return first._replace(flops=flops, bytes=moved, seconds=seconds, gflops=flops / seconds / 1e9,
                          count=first.count + later.count)


def _csv_rows(shown: str, text: str) -> List[tuple]:
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    try:
        header = [h.strip() for h in next(reader)]
        _check_header(f"{shown} line 1", header)
        rows, line = [], reader.line_num
        for cells in reader:
            where, line = f"line {line + 1}", reader.line_num
            if not any(c.strip() for c in cells):
                continue
            if len(cells) != len(header):
                raise PointsError(f"{shown} {where}: {len(cells)} fields, the header has {len(header)}")
            rows.append((where, {k: c for k, c in zip(header, cells) if c.strip() != ""}))
    except csv.Error as failure:
        raise PointsError(f"{shown} line {reader.line_num}: not CSV: {failure}")
    return rows


def _json_rows(shown: str, text: str) -> List[tuple]:
    def refuse(word):
        raise ValueError(f"it holds {word}, which JSON does not allow")
    try:
        value = parse_json(text, parse_constant=refuse)
    except ValueError as failure:
        raise PointsError(f"{shown}: not JSON: {failure}")
    if not isinstance(value, list):
        raise PointsError(f"{shown}: not a JSON list of objects, one per kernel")
    rows = []
    for index, row in enumerate(value, start=1):
        if not isinstance(row, dict):
            raise PointsError(f"{shown} row {index}: not a JSON object")
        _check_keys(f"{shown} row {index}", list(row))
        rows.append((f"row {index}", {k: v for k, v in row.items() if v is not None}))
    return rows


def _check_keys(where: str, keys: List[str]):
    unknown = [k for k in keys if k not in KEYS]
    if unknown:
        raise PointsError(f"{where}: unknown column {json.dumps(unknown[0], ensure_ascii=False)}; the columns "
                          f"are {', '.join(KEYS)}")


def _check_header(where: str, keys: List[str]):
    """A CSV header: known columns, the required ones among them, none twice."""
    _check_keys(where, keys)
    missing = [k for k in REQUIRED if k not in keys]
    if missing:
        raise PointsError(f"{where}: the column {missing[0]} is missing")
    if "seconds" not in keys and "gflops" not in keys:
        raise PointsError(f"{where}: the column seconds (or gflops) is missing")
    if len(set(keys)) != len(keys):
        raise PointsError(f"{where}: a column is named twice")


def _number(where: str, row: Dict, key: str) -> float:
    value = row[key]
    if isinstance(value, str):
        try:
            value = float(value.strip())
        except ValueError:
            raise PointsError(f"{where}: {key} is {json.dumps(value, ensure_ascii=False)[:40]}, not a number")
    elif isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PointsError(f"{where}: {key} is {json.dumps(value)[:40]}, not a number")
    if math.isnan(value):
        raise PointsError(f"{where}: {key} is NaN; give a positive number")
    if math.isinf(value):
        raise PointsError(f"{where}: {key} is infinite; give a finite positive number")
    if value <= 0:
        raise PointsError(f"{where}: {key} is {value:g}; give a positive number")
    return float(value)


def _point(where: str, short: str, row: Dict) -> Point:
    for key in REQUIRED:
        if key not in row:
            raise PointsError(f"{where}: {key} is missing")
    name = row["name"]
    if not isinstance(name, str) or not name.strip():
        raise PointsError(f"{where}: the name is empty or not text")
    # Shown on a terminal, in SVG and HTML: no character any of them cannot
    # carry or acts on, and no line break within a table's row.
    name = re.sub("[\t\n\r]", " ", safe_text(name))
    has_seconds, has_gflops = "seconds" in row, "gflops" in row
    if has_seconds == has_gflops:
        raise PointsError(f"{where}: give seconds or gflops, not {'both' if has_seconds else 'neither'}")
    flops, moved = _number(where, row, "flops"), _number(where, row, "bytes")
    seconds = _number(where, row, "seconds") if has_seconds else None
    gflops = flops / seconds / 1e9 if seconds is not None else _number(where, row, "gflops")
    if not math.isfinite(gflops) or gflops <= 0:
        raise PointsError(f"{where}: flops / seconds is not a finite positive rate")
    for figure, value, unit in (("flops / bytes", flops / moved, "FLOP/B"), ("the rate", gflops, "GFLOP/s")):
        if not in_plottable_range(value):
            raise PointsError(f"{where}: {figure} is {value:.3g} {unit}, outside {PLOTTABLE[0]:g} to "
                              f"{PLOTTABLE[1]:g}; check its flops, bytes and seconds")
    threads, count = (_whole(where, row, key) for key in ("threads", "count"))
    level = row.get("level", DEFAULT_LEVEL)
    if isinstance(level, str):
        level = level.strip()
    if level not in LEVELS:
        raise PointsError(f"{where}: level is {json.dumps(level, ensure_ascii=False)[:40]}, not one of "
                          f"{', '.join(LEVELS)}")
    return Point(name, flops, moved, seconds, gflops, threads, level, short, count, "count" in row)


def in_plottable_range(value: float) -> bool:
    return PLOTTABLE[0] <= value <= PLOTTABLE[1]


def _whole(where: str, row: Dict, key: str) -> int:
    """An optional whole number of at least 1 (threads, count); 1 when absent."""
    if key not in row:
        return 1
    value = _number(where, row, key)
    if value != int(value) or value > 1 << 40:
        raise PointsError(f"{where}: {key} is {value:g}, not a whole number")
    return int(value)
