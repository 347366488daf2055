"""The files the tool reads and writes, as data: the kernels' table, a program's
statistics document, results.csv, a points file, a report folder read back."""
