"""Drawing SVG by hand: log scales, text boxes, and a canvas that places
every label where it overlaps no other and stays inside the picture.

The page and the standalone files use the generic font family sans-serif,
so the real width of a text depends on the browser's font. The width
estimate here is taken generously (from the widest common sans-serif,
DejaVu Sans, plus a margin), so that a label that fits here fits there."""

import html
import math
from typing import List, NamedTuple, Optional, Sequence, Tuple

FONT_FAMILY = "sans-serif"

# Advance widths in em, by character class, rounded up from DejaVu Sans.
_NARROW = set("fijlrtI!|.,:;'`")
_WIDE = set("mwMW%@")
_WIDTH_FACTOR = 1.06


def _char_em(c: str) -> float:
    if c == " ":
        return 0.32
    if c in _NARROW:
        return 0.42
    if c in _WIDE:
        return 1.0
    if c.isdigit():
        return 0.64
    if c.isupper():
        return 0.78
    if c.isalpha():
        return 0.63
    if c.isascii():
        return 0.52
    return 0.9


def text_width(text: str, size: float) -> float:
    return sum(_char_em(c) for c in text) * size * _WIDTH_FACTOR + 1


def esc(text) -> str:
    return html.escape(str(text), quote=True)


class Box(NamedTuple):
    x0: float
    y0: float
    x1: float
    y1: float

    def overlaps(self, other: "Box", gap: float = 1.0) -> bool:
        return not (self.x1 + gap <= other.x0 or other.x1 + gap <= self.x0 or
                    self.y1 + gap <= other.y0 or other.y1 + gap <= self.y0)

    def inside(self, other: "Box") -> bool:
        return self.x0 >= other.x0 and self.y0 >= other.y0 and self.x1 <= other.x1 and self.y1 <= other.y1


def text_box(x: float, y: float, text: str, size: float, anchor: str = "start") -> Box:
    """The box a text with its baseline at y covers: the font's ascent and
    descent above and below the baseline."""
    width = text_width(text, size)
    left = x - width if anchor == "end" else x - width / 2 if anchor == "middle" else x
    return Box(left, y - 0.98 * size, left + width, y + 0.28 * size)


class LogScale:
    """A logarithmic axis from `low` to `high` onto pixels `start` to `end`
    (end below start for a y axis)."""

    def __init__(self, low: float, high: float, start: float, end: float):
        self.low, self.high, self.start, self.end = low, high, start, end
        self.span = math.log(high / low)

    def __call__(self, value: float) -> float:
        return self.start + (self.end - self.start) * math.log(value / self.low) / self.span

    def inverse(self, pixel: float) -> float:
        return self.low * math.exp(self.span * (pixel - self.start) / (self.end - self.start))

    def contains(self, value: float) -> bool:
        return self.low * (1 - 1e-9) <= value <= self.high * (1 + 1e-9)


def decade_range(low: float, high: float) -> Tuple[float, float]:
    """Whole decades around low and high."""
    return 10.0 ** math.floor(math.log10(low)), 10.0 ** math.ceil(math.log10(high))


def number_text(value: float) -> str:
    """A tick value: 0.1, 1, 10, 1000, 1/16."""
    if value >= 1:
        return f"{value:g}"
    if abs(1 / value - round(1 / value)) < 1e-9 and value < 0.1 or value in (0.5, 0.25, 0.125):
        return f"1/{round(1 / value)}"
    return f"{value:g}"


def decade_ticks(low: float, high: float) -> List[float]:
    """Powers of ten from low to high, with 2 and 5 between them when the
    range spans less than two decades."""
    ticks = []
    exponent = math.floor(math.log10(low))
    steps = (1, 2, 5) if math.log10(high / low) < 2 else (1,)
    while 10.0 ** exponent <= high * 1.0001:
        for step in steps:
            value = step * 10.0 ** exponent
            if low * 0.9999 <= value <= high * 1.0001:
                ticks.append(value)
        exponent += 1
    return ticks


class Canvas:
    """One SVG picture: its elements, and the boxes of the labels placed so
    far, so that no new label overlaps one of them or leaves the picture."""

    def __init__(self, width: int, height: int):
        self.width, self.height = width, height
        self.parts: List[str] = []
        self.boxes: List[Box] = []
        self.bounds = Box(1, 1, width - 1, height - 1)

    def add(self, markup: str):
        self.parts.append(markup)

    def reserve(self, box: Box):
        """Keeps labels out of an area (a legend, a title)."""
        self.boxes.append(box)

    def fits(self, box: Box) -> bool:
        return box.inside(self.bounds) and not any(box.overlaps(b) for b in self.boxes)

    def label(self, candidates: Sequence[Tuple[float, float]], text: str, size: float = 11,
              anchor: str = "start", cls: str = "", fill: str = "#222", title: Optional[str] = None,
              weight: str = "", within: Optional[Box] = None) -> Optional[Tuple[float, float]]:
        """Draws the text at the first candidate baseline position where it
        fits (inside `within` too, when given), and returns that position;
        draws nothing and returns None when none fits."""
        for x, y in candidates:
            box = text_box(x, y, text, size, anchor)
            if self.fits(box) and (within is None or box.inside(within)):
                self.boxes.append(box)
                attributes = f' class="label {cls}"'.replace(' "', '"') if cls else ' class="label"'
                bold = f' font-weight="{weight}"' if weight else ""
                tip = f"<title>{esc(title)}</title>" if title else ""
                self.add(f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
                         f'fill="{fill}"{bold}{attributes} paint-order="stroke" stroke="#ffffff" stroke-width="3" '
                         f'stroke-linejoin="round">{tip}{esc(text)}</text>')
                return x, y
        return None

    def markup(self, standalone: bool, title: str, extra_class: str = "") -> str:
        """The picture as an <svg> element: standalone, with its XML
        namespace and a white background, for a file of its own or an
        <img>; otherwise for inline use in the page."""
        namespace = ' xmlns="http://www.w3.org/2000/svg"' if standalone else ""
        head = (f'<svg{namespace} width="{self.width}" height="{self.height}" '
                f'viewBox="0 0 {self.width} {self.height}" font-family="{FONT_FAMILY}"'
                f'{f" class={chr(34)}{extra_class}{chr(34)}" if extra_class else ""} role="img">')
        body = [f"<title>{esc(title)}</title>",
                f'<rect x="0" y="0" width="{self.width}" height="{self.height}" fill="#ffffff"/>'] + self.parts
        text = head + "\n" + "\n".join(body) + "\n</svg>\n"
        if standalone:
            text = '<?xml version="1.0" encoding="UTF-8"?>\n' + text
        return text


def stack(pictures: Sequence[Canvas], title: str) -> str:
    """Several pictures one above the other as one standalone SVG."""
    width = max(p.width for p in pictures)
    height = sum(p.height for p in pictures)
    parts, top = [], 0
    for picture in pictures:
        parts.append(f'<g transform="translate(0,{top})">' + "\n".join(picture.parts) + "</g>")
        top += picture.height
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}" font-family="{FONT_FAMILY}" role="img">\n'
            f"<title>{esc(title)}</title>\n"
            f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>\n' + "\n".join(parts) + "\n</svg>\n")


# Marker shapes, one per kernel in the programs' order.
SHAPES = ("circle", "square", "triangle", "diamond", "down")


def marker(shape: str, x: float, y: float, r: float, fill: str, stroke: str, attributes: str = "",
           title: str = "") -> str:
    """One point marker centred on (x, y), with its details as a <title>."""
    tip = f"<title>{esc(title)}</title>" if title else ""
    if shape == "circle":
        return (f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" fill="{fill}" stroke="{stroke}"{attributes}>'
                f"{tip}</circle>")
    if shape == "square":
        s = r * 0.9
        points = [(x - s, y - s), (x + s, y - s), (x + s, y + s), (x - s, y + s)]
    elif shape == "triangle":
        points = [(x, y - r * 1.15), (x + r, y + r * 0.75), (x - r, y + r * 0.75)]
    elif shape == "diamond":
        points = [(x, y - r * 1.2), (x + r * 1.2, y), (x, y + r * 1.2), (x - r * 1.2, y)]
    else:
        points = [(x, y + r * 1.15), (x + r, y - r * 0.75), (x - r, y - r * 0.75)]
    text = " ".join(f"{px:.1f},{py:.1f}" for px, py in points)
    return f'<polygon points="{text}" fill="{fill}" stroke="{stroke}"{attributes}>{tip}</polygon>'
