"""Where this copy of the tool lives, which version it is, and the checks
of the programs an installed copy runs.

Two homes: a source tree (the package in tools/, the programs built into
build/release, built first when missing), or an installation by
`cmake --install` or the Debian package: the package in share/roofline/
beside roofline_builds.json and INSTALL_FACTS, which names the version and
the folder of the programs. An installed copy never builds: there is no
source tree to build from.
"""

import json
import os
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Sequence

from ..errors import RunError
from .runner import BUILD_LIST, read_build_list

# Written by cmake --install beside the package: {"version": ..., "bin_dir":
# the programs' folder, relative to this file's folder or absolute}.
INSTALL_FACTS = "roofline_install.json"


@dataclass
class Home:
    version: str
    installed: bool
    bin_dir: Path                # the programs' folder when --bin-dir names none
    build_list_dir: Path         # the folder of bin_dir's roofline_builds.json
    repo: Optional[Path] = None  # the source tree, when not installed

    def describe(self) -> str:
        """The --version text."""
        where = (f"installed, programs in {self.bin_dir}" if self.installed
                 else f"source tree {self.repo}, programs in {self.bin_dir}")
        return f"roofline-report {self.version}\n{where}\n"


def locate(package_dir: Path) -> Home:
    """The home of the package in package_dir."""
    facts_path = package_dir.parent / INSTALL_FACTS
    if facts_path.is_file():
        try:
            facts = json.loads(facts_path.read_text(encoding="utf-8"))
            version, bin_dir = str(facts["version"]), Path(facts["bin_dir"])
        except (OSError, ValueError, KeyError, TypeError) as failure:
            raise RunError(f"{facts_path} is not the installation's facts: {failure}")
        return Home(version, True, (facts_path.parent / bin_dir).resolve(), facts_path.parent)
    repo = package_dir.parent.parent
    default_bin = repo / "build" / "release"
    return Home(source_version(repo), False, default_bin, default_bin, repo)


def source_version(repo: Path) -> str:
    """The version in the source tree's CMakeLists.txt, the one place that
    sets it ("unknown" where it cannot be read)."""
    try:
        text = (repo / "CMakeLists.txt").read_text(encoding="utf-8", errors="replace")
    except OSError:
        return "unknown"
    found = re.search(r"project\(\s*roofline\s+VERSION\s+([0-9][^\s)]*)", text)
    return found.group(1) if found else "unknown"


def check_installed_programs(home: Home, requested: Optional[Sequence[str]], mpi: bool):
    """Refuses, naming the folder it searched, an installation whose
    programs (of the requested builds, all when None) are not there."""
    builds = read_build_list(home.build_list_dir)
    if builds is None:
        raise RunError(f"no {BUILD_LIST} in {home.build_list_dir}: this installation of roofline-report is "
                       f"incomplete (its programs would be in {home.bin_dir}); install it again")
    key = "mpi_program" if mpi else "program"
    wanted = [b[key] for b in builds if (requested is None or b["name"] in requested) and b.get(key)]
    missing = [p for p in wanted if not os.access(home.bin_dir / p, os.X_OK)]
    if missing or not builds:
        package = "roofline-mpi" if mpi else "roofline"
        raise RunError(f"no {', '.join(missing) or 'roofline programs'} in {home.bin_dir}, the folder this installed "
                       f"roofline-report searched; install them again (Debian: the {package} package), or "
                       f"point --bin-dir at the folder that holds them")


# The first line of every program's --version.
VERSION_LINE = re.compile(r"roofline (\S+)\n")


def check_versions(programs: Dict[str, Path], version: str):
    """Refuses programs whose --version names another version than this
    tool's: their documents and this tool's reading of them belong
    together."""
    for program in programs.values():
        try:
            done = subprocess.run([str(program), "--version"], capture_output=True, text=True, errors="replace",
                                  stdin=subprocess.DEVNULL, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as failure:
            raise RunError(f"cannot run {program} --version: {failure}")
        found = VERSION_LINE.match(done.stdout)
        theirs = found.group(1) if found and done.returncode == 0 else None
        if theirs != version:
            said = f"is roofline {theirs}" if theirs else "names no version (its --version failed)"
            raise RunError(f"{program} {said}, and this roofline-report is {version}: refusing programs of "
                           f"another version; install both of one version, or run the roofline-report that "
                           f"came with them")
