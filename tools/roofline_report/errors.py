"""The failures the tool tells apart, each with its exit status."""


class UsageError(Exception):
    """A command line that cannot be carried out; exit status 2."""


class RunError(Exception):
    """A run, the build or the charts failed; exit status 1."""


class ProcessorLacks(Exception):
    """The processor lacks an instruction set a build needs."""
