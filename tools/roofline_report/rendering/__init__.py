"""What draws the figures: SVG and its colours, the charts, the pages, and
the terminal's text."""
