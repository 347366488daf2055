"""Where the runs run. A thread that migrates between cores finds a cold
L1 and L2 on each new one, and measures them low; so every one-thread run
is pinned to one CPU, and a team's threads each to a core of their own.

One-thread runs: the CPU is the first of the report's own affinity mask
(so that `taskset -c 10-14 roofline-report` runs them on CPU 10), or the
one --cpu names. The program starts with that CPU as its whole mask, and
with OMP_PLACES={cpu} OMP_PROC_BIND=true, so that its OpenMP runtime keeps
the thread there and the document it writes names the place (run.places
"{10}", run.proc_bind "true"). Team runs: OMP_PLACES=cores and
OMP_PROC_BIND=close, each only where the user has not set it. Under an
MPI launcher the launcher places the ranks, and the tool sets nothing."""

import os
import re
from typing import Dict, List, NamedTuple, Optional, Sequence, Set, Tuple

from ..errors import UsageError

TEAM_SETTINGS = (("OMP_PLACES", "cores"), ("OMP_PROC_BIND", "close"))


def allowed_cpus() -> List[int]:
    """The CPUs this process may run on, in order."""
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def cpu_list_text(cpus: Sequence[int]) -> str:
    """CPUs as taskset writes them: "0-3,8,10-11"."""
    parts, ordered = [], sorted(set(cpus))
    start = previous = None
    for cpu in ordered + [None]:
        if start is not None and (cpu is None or cpu != previous + 1):
            parts.append(str(start) if start == previous else f"{start}-{previous}")
            start = None
        if cpu is not None and start is None:
            start = cpu
        previous = cpu
    return ",".join(parts)


class Pinning(NamedTuple):
    cpu: Optional[int]       # the one-thread runs' CPU; None under a launcher
    chosen_by: str           # "--cpu", "the first CPU of the report's affinity mask", or "the launcher"
    allowed: List[int]       # the report's own affinity mask

    def setting(self, threads: int) -> Tuple[Optional[Dict[str, str]], Optional[Set[int]]]:
        """The environment (None: the tool's own) and CPU mask (None: the
        tool's own) of a run with `threads` threads."""
        if self.cpu is None:
            return None, None
        if threads == 1:
            return dict(os.environ, OMP_PLACES=f"{{{self.cpu}}}", OMP_PROC_BIND="true"), {self.cpu}
        env = dict(os.environ)
        for name, value in TEAM_SETTINGS:
            env.setdefault(name, value)
        return env, None

    def facts(self) -> dict:
        """The pinning as ceilings.json records it."""
        if self.cpu is None:
            return {"one_thread_cpu": None, "chosen_by": self.chosen_by,
                    "rule": "under a launcher the launcher places the ranks; the tool sets no placement"}
        team = {name: os.environ.get(name, value) for name, value in TEAM_SETTINGS}
        return {"one_thread_cpu": self.cpu, "chosen_by": self.chosen_by,
                "allowed_cpus": cpu_list_text(self.allowed),
                "one_thread_environment": {"OMP_PLACES": f"{{{self.cpu}}}", "OMP_PROC_BIND": "true"},
                "team_environment": team,
                "team_environment_set_by_user": [n for n, _ in TEAM_SETTINGS if n in os.environ]}


def choose(cpu_option: Optional[str], launcher: Sequence[str]) -> Pinning:
    """The pinning of the report's runs, or UsageError for a --cpu that is
    not a CPU of the report's affinity mask."""
    allowed = allowed_cpus()
    if launcher:
        if cpu_option is not None:
            raise UsageError("--cpu: not with --launcher, which places the ranks itself")
        return Pinning(None, "the launcher", allowed)
    if cpu_option is None:
        return Pinning(allowed[0], "the first CPU of the report's affinity mask", allowed)
    text = cpu_option.strip()
    if not (text.isascii() and text.isdigit()) or int(text) not in allowed:
        raise UsageError(f"--cpu {cpu_option}: not a CPU this report may run on ({cpu_list_text(allowed)})")
    return Pinning(int(text), "--cpu", allowed)


_ONE_PLACE = re.compile(r"^\{(\d+)\}$")


def ran_on(doc: dict) -> str:
    """Where a run's document says it ran: "CPU 10" for a thread bound to
    one CPU, else the binding and the runtime's place list."""
    run = doc["run"]
    places, bind = run.get("places"), run.get("proc_bind")
    one = _ONE_PLACE.match(places) if isinstance(places, str) else None
    if one and bind not in (None, "false"):
        return f"CPU {one.group(1)}"
    if places in (None, "unset") or bind in (None, "false"):
        return "not bound"
    return f"{bind}, places {places}"


def pinned_as_asked(doc: dict, cpu: int) -> bool:
    """Whether a one-thread run's document shows it bound to that CPU."""
    return ran_on(doc) == f"CPU {cpu}" and not doc["run"].get("places_rejected") \
        and not doc["run"].get("proc_bind_rejected")


def placement_text(facts: Optional[dict]) -> str:
    """The pinning in a line, for the page and the summary."""
    if not facts:
        return "not recorded"
    if facts.get("one_thread_cpu") is None:
        return "placed by the launcher; the tool sets no placement"
    team = ", ".join(f"{k}={v}" for k, v in facts["team_environment"].items())
    mine = facts.get("team_environment_set_by_user") or []
    return (f"one-thread runs pinned to CPU {facts['one_thread_cpu']} ({facts['chosen_by']}"
            f"{'' if facts['chosen_by'] == '--cpu' else ', ' + facts['allowed_cpus']}; "
            f"OMP_PLACES={{{facts['one_thread_cpu']}}} OMP_PROC_BIND=true); teams: {team}"
            f"{' (as set by the user)' if mine else ''}")
