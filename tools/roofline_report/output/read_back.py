"""A report's files as read back from disk, each parsed as its kind: SVG as
XML, a page by its elements, JSON, and CSV by its rows' widths."""

import csv
import io
import json
import xml.etree.ElementTree as ET
from html.parser import HTMLParser
from typing import List, Optional


class _Balance(HTMLParser):
    """The elements of a page, each closed where it was opened but for
    those whose end tag HTML lets a page leave out."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
            "track", "wbr"}
    OPTIONAL_END = {"p", "li", "dt", "dd", "tr", "td", "th", "thead", "tbody", "tfoot", "option", "optgroup",
                    "colgroup", "caption", "rt", "rp", "head", "body", "html"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open: List[str] = []
        self.problem: Optional[str] = None

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.open.append(tag)

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        if tag not in self.open:
            self.problem = self.problem or f"</{tag}> closes nothing open"
            return
        while self.open[-1] != tag:
            left = self.open.pop()
            if left not in self.OPTIONAL_END:
                self.problem = self.problem or f"</{tag}> closes <{tag}> before <{left}>"
        self.open.pop()

    def unclosed(self) -> Optional[str]:
        return next((tag for tag in reversed(self.open) if tag not in self.OPTIONAL_END), None)


def read_back_problem(name: str, data: bytes) -> Optional[str]:
    """What is wrong with a report file as read back from disk, or None:
    text in UTF-8, and SVG parsed as XML, a page whose elements all close,
    JSON parsed, CSV rows of the header's width."""
    if not data:
        return "empty"
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as failure:
        return f"not UTF-8 ({failure.reason} at byte {failure.start})"
    try:
        if name.endswith(".svg"):
            ET.fromstring(text)
        elif name.endswith(".json"):
            def no_constant(word):
                raise ValueError(f"holds {word}, which JSON does not allow")
            json.loads(text, parse_constant=no_constant)
        elif name.endswith(".html"):
            page = _Balance()
            page.feed(text)
            page.close()
            if page.problem:
                return page.problem
            if page.unclosed():
                return f"cut off: <{page.unclosed()}> is never closed"
            if not text.rstrip().endswith("</html>"):
                return "cut off: it does not end in </html>"
        elif name.endswith(".csv"):
            if not text.endswith("\n"):
                return "cut off: the last line does not end"
            rows = list(csv.reader(io.StringIO(text)))
            short = next((i for i, row in enumerate(rows) if len(row) != len(rows[0])), None)
            if short is not None:
                return f"line {short + 1} has {len(rows[short])} fields, the header {len(rows[0])}"
    except (ET.ParseError, ValueError, csv.Error) as failure:
        return str(failure)
    except RecursionError:
        return "too deeply nested"
    return None
