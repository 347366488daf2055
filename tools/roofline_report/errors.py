"""The failures the tool tells apart, each with its exit status."""


class UsageError(Exception):
    """A command line that cannot be carried out; exit status 2."""


class RunError(Exception):
    """A run, the build or the charts failed; exit status 1."""


class ProcessorLacks(Exception):
    """The processor lacks an instruction set a build needs."""


class Interrupted(BaseException):
    """SIGINT, SIGTERM or SIGHUP came; exit status 128 plus its number.
    A BaseException, so that no handler of ordinary errors catches it."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum
