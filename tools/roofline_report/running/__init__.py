"""What runs the programs: where and how long, one process at a time, under
an MPI launcher or not, and which copy of the programs is run."""
