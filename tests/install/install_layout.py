"""What an installation holds, worked out from the build folder's
roofline_builds.json and the source tree, for the install, package and man
page tests: the files of each install component, relative to the prefix."""

import json
import os
import shutil
from pathlib import Path
from typing import Dict, List, Optional, Set

SOURCE = Path(__file__).resolve().parents[2]
REPORT = "roofline-report"


def builds(build_dir: Path) -> List[dict]:
    return json.loads((build_dir / "roofline_builds.json").read_text())["builds"]


def program_names(build_dir: Path) -> Dict[str, List[str]]:
    """The programs of each component: "programs" (with roofline-report) and
    "mpi" (empty where built without MPI)."""
    entries = builds(build_dir)
    return {"programs": [b["program"] for b in entries] + [REPORT],
            "mpi": [b["mpi_program"] for b in entries if b["mpi_program"]]}


def component_files(build_dir: Path) -> Dict[str, Set[str]]:
    """Every file of each component, relative to the prefix."""
    names = program_names(build_dir)
    files = {component: {f"bin/{p}" for p in programs} | {f"share/man/man1/{p}.1" for p in programs}
             for component, programs in names.items()}
    package = SOURCE / "tools" / "roofline_report"
    files["programs"] |= {f"share/roofline/roofline_report/{p.relative_to(package)}" for p in package.rglob("*.py")}
    files["programs"] |= {"share/roofline/roofline_builds.json", "share/roofline/roofline_kernels.json",
                          "share/roofline/roofline_fields.json", "share/roofline/roofline_install.json",
                          "include/roofline/region.h"}
    docs = [*(SOURCE / "docs").glob("*.md"), *(SOURCE / "docs").glob("*.svg")]
    files["programs"] |= {"share/doc/roofline/README.md"} | {f"share/doc/roofline/docs/{d.name}" for d in docs}
    return files


SKIPPED = 77


def missing_tool(tool: str, package: str, test: str) -> Optional[int]:
    """None when `tool` is on PATH; otherwise, after saying so, the test's
    exit status: 77 (skipped), or 1 with CI=true, which asks for every test."""
    if shutil.which(tool):
        return None
    if os.environ.get("CI", "").lower() == "true":
        print(f"{tool} ({package}) is not installed, and CI=true asks for the {test} test")
        return 1
    print(f"skipped: {tool} (Debian's {package}) is not installed; tools/test installs it")
    return SKIPPED


def finish(problems: List[str], checked: str) -> int:
    """Prints the problems and what was checked; the exit status."""
    for problem in problems:
        print(problem)
    print(f"{checked}, {len(problems)} problems")
    return 1 if problems else 0
