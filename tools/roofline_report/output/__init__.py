"""The report folder on disk: the lock, the staging folder, the files read
back, and the swap."""
