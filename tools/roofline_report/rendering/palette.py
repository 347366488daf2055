"""Colours and shapes shared by every chart: one colour per build, one
shape per kernel, one colour per memory level."""

from typing import Sequence

from .svg import SHAPES

# Colours told apart also by readers with the common colour-vision
# deficiencies (Okabe and Ito's palette first), the same build the same
# colour in every chart; further builds take the rest in turn.
BUILD_COLOURS = {"avx": "#0072b2", "noopt": "#7f7f7f", "sse2": "#009e73", "fma": "#d55e00",
                 "avx_fma": "#cc79a7", "avx512_fma": "#6a3d9a"}
SPARE_COLOURS = ("#e69f00", "#56b4e9", "#8c564b", "#bcbd22", "#17becf", "#000000")
# The memory levels are drawn in shades of one dark colour, never a build's.
LEVEL_COLOURS = {"L1": "#1a1a1a", "L2": "#3d3d3d", "L3": "#5e5e5e", "L4": "#7a7a7a", "DRAM": "#000000",
                 "all sizes": "#000000"}
LEVEL_SHADES = ("#eef3fb", "#fbf3e8", "#eef7ee", "#f6eefa", "#f3f3f3")
NOISY_COLOUR = "#c00000"



def build_colour(build: str, builds: Sequence[str]) -> str:
    if build in BUILD_COLOURS:
        return BUILD_COLOURS[build]
    others = [b for b in builds if b not in BUILD_COLOURS]
    return SPARE_COLOURS[others.index(build) % len(SPARE_COLOURS)] if build in others else SPARE_COLOURS[0]


def kernel_shape(kernel: str, kernels: Sequence[str]) -> str:
    """The shape of a kernel among `kernels`, the kernels of the documents
    in the programs' order."""
    return SHAPES[kernels.index(kernel) % len(SHAPES)] if kernel in kernels else SHAPES[0]


def css_name(text: str) -> str:
    """A build or thread count as a CSS class name part."""
    return "".join(c if c.isalnum() or c in "_-" else "-" for c in str(text))
