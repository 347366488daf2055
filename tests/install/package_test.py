#!/usr/bin/env python3
"""The Debian packages of `cpack -G DEB`, read back with dpkg-deb.

    package_test.py --build-dir DIR --version VERSION

Builds the packages of DIR into a temporary folder and checks each one's
name, version and architecture, its file list against the install
component's (no more, no fewer, under /usr) and its Depends: one package
for each library its programs link (readelf's NEEDED, found with ldd, owned
per dpkg -S), plus python3 for roofline and openmpi-bin and roofline of the
same version for roofline-mpi. Exit status 77 (skipped) without cpack's
dpkg-shlibdeps (Debian's dpkg-dev); with CI=true that is a failure.
"""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Set

from install_layout import component_files, finish, missing_tool, program_names


def run(command: List[str], **kwargs) -> str:
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600,
                          **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def owner(library: str) -> str:
    """The Debian package that holds a shared library file."""
    path = Path(library)
    candidates = [path, path.resolve()]
    # With merged /usr, dpkg knows a file under one of the two names.
    candidates += [Path("/usr") / p.relative_to("/") for p in list(candidates) if not str(p).startswith("/usr/")]
    for candidate in candidates:
        done = subprocess.run(["dpkg", "-S", str(candidate)], capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout.split(":")[0]
    raise SystemExit(f"no package holds {library}")


def linked_packages(programs: List[Path]) -> Set[str]:
    """The packages of the libraries the programs link by name (NEEDED)."""
    packages = set()
    for program in programs:
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", str(program)]))
        where = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", str(program)]), re.M))
        for soname in needed:
            packages.add(owner(where[soname]))
    return packages


def depends_names(field: str) -> Dict[str, str]:
    """Depends as package name to its version constraint ("" for none)."""
    names = {}
    for entry in field.split(","):
        found = re.match(r"^\s*([a-z0-9.+-]+)\s*(?:\((.*)\))?\s*$", entry)
        if not found:
            raise SystemExit(f"a Depends entry that is not a package: {entry!r}")
        names[found.group(1)] = found.group(2) or ""
    return names


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    build_dir, version = options.build_dir.resolve(), options.version
    missing = missing_tool("dpkg-shlibdeps", "dpkg-dev", "package")
    if missing is not None:
        return missing

    components = component_files(build_dir)
    names = program_names(build_dir)
    packages = {"programs": "roofline", "mpi": "roofline-mpi"}
    extra = {"programs": {"python3": ""}, "mpi": {"openmpi-bin": "", "roofline": f"= {version}"}}
    problems = []
    with tempfile.TemporaryDirectory() as work:
        run(["cpack", "-G", "DEB", "-B", work], cwd=build_dir)
        made = sorted(p.name for p in Path(work).glob("*.deb"))
        wanted = sorted(f"{packages[c]}_{version}_amd64.deb" for c in components if names[c])
        if made != wanted:
            problems.append(f"packages made: {made}, expected {wanted}")
        for component, files in components.items():
            deb = Path(work) / f"{packages[component]}_{version}_amd64.deb"
            if not names[component] or not deb.is_file():
                continue
            fields = dict(zip(("Package", "Version", "Architecture"),
                              run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Architecture"]).split("\n")))
            for key, value in {"Package": f"Package: {packages[component]}", "Version": f"Version: {version}",
                               "Architecture": "Architecture: amd64"}.items():
                if fields.get(key) != value:
                    problems.append(f"{deb.name}: {fields.get(key)!r}, expected {value!r}")
            listed = {line.split()[-1] for line in run(["dpkg-deb", "-c", str(deb)]).splitlines()}
            listed = {f for f in listed if not f.endswith("/")}
            expected = {f"./usr/{f}" for f in files}
            for f in sorted(listed - expected):
                problems.append(f"{deb.name} holds {f}, which no install rule of its component puts there")
            for f in sorted(expected - listed):
                problems.append(f"{deb.name} lacks {f}")
            depends = depends_names(run(["dpkg-deb", "-f", str(deb), "Depends"]).strip())
            programs = [build_dir / p for p in names[component] if p != "roofline-report"]
            want = {p: "" for p in linked_packages(programs)} | extra[component]
            if set(depends) != set(want):
                problems.append(f"{deb.name}: Depends names {sorted(depends)}, the programs need {sorted(want)}")
            for package, constraint in want.items():
                if constraint and depends.get(package) != constraint:
                    problems.append(f"{deb.name}: Depends {package} ({depends.get(package)}), expected ({constraint})")
    return finish(problems, f"{len(made)} packages")


if __name__ == "__main__":
    sys.exit(main())
