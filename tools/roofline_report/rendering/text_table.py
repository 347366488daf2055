"""The terminal's tables: columns as wide as their widest cell, indented by
two blanks, each column set to the left or, where asked, to the right."""

from typing import List, Sequence


def text_table(rows: Sequence[Sequence[str]], right: Sequence[int] = ()) -> List[str]:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "  ".join(cell.rjust(w) if i in right else cell.ljust(w)
                             for i, (cell, w) in enumerate(zip(row, widths))).rstrip() for row in rows]
