"""The report tool's tests share this: small hand-made statistics documents
of the programs' shape, and the tool's package on the import path."""

import copy
import json
import shutil
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

sys.dont_write_bytecode = True
TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
import kernel_table  # noqa: E402
from roofline_report.formats import kernel_list  # noqa: E402
from roofline_report.formats.csvfile import FIELD_LIST  # noqa: E402
TOOL = TOOLS / "roofline-report"

KIB, MIB = 1024, 1024 * 1024


def kernel_rows():
    """The programs' kernel table as the build writes it (roofline_kernels.json,
    named by ROOFLINE_KERNEL_LIST), each row as (label, function, FLOPs, bytes
    read, bytes written per element, bound, set), so that the fixture's
    documents carry the facts the programs write."""
    return [(k["label"], k["name"], k["flops"], k["bytes_read"], k["bytes_written"], k["bound"], k["set"])
            for k in kernel_table.load()]


TABLE = kernel_rows()
# The tool's own reading of the table, for the tests that call its modules.
kernel_list.use_bin_dir(kernel_table.kernel_list_path().parent)
# The five kernels of a run without --all or --sweep, and the sweep's.
KERNELS = [row[:6] for row in TABLE if row[6] == "plain"]
SWEEP_KERNELS = [row[:6] for row in TABLE if row[6] == "sweep"]
SWEEP_LABELS = [k[0] for k in SWEEP_KERNELS]
LABELS = [k[0] for k in KERNELS]

# A four-CPU machine: private L1 and L2, one L3 for all. The instruction
# cache is larger than the data cache, so that reading it as L1 shows.
CACHES = [
    {"level": 1, "type": "Data", "size_bytes": 32 * KIB, "shared_by_cpus": 1},
    {"level": 1, "type": "Instruction", "size_bytes": 64 * KIB, "shared_by_cpus": 1},
    {"level": 2, "type": "Unified", "size_bytes": 512 * KIB, "shared_by_cpus": 1},
    {"level": 3, "type": "Unified", "size_bytes": 4 * MIB, "shared_by_cpus": 4},
]


def machine(caches=CACHES, cpus=4):
    return {"cpu_model": 'Fixture, Inc. "Model 4" CPU', "logical_cpus": cpus, "clock_ghz": None,
            "timer_resolution_s": 2e-08, "caches": copy.deepcopy(caches)}


def make_doc(build, array_bytes, threads=1, rates=None, caches=CACHES, cpus=4, sweep=None):
    """A statistics document of the programs' shape. Kernel `label` moved
    rates[label] GB/s (1 GB/s when not given); its other figures follow.
    With `sweep`, a run with --sweep: sweep kernel `label` reached
    sweep[label] GFLOP/s (or its F x 1 GB/s / 16 when not given)."""
    rates = dict(rates or {})
    n = array_bytes // 8
    results = []
    kernels = KERNELS + (SWEEP_KERNELS if sweep is not None else [])
    for label, kernel, flops, read, written, bound in kernels:
        if sweep is not None and label in sweep:
            rates[label] = sweep[label] * (read + written) / flops
        gbs = float(rates.get(label, 1.0))
        seconds = (read + written) * n / (gbs * 1e9)
        gflops = flops * n / seconds * 1e-9
        results.append({
            "label": label, "kernel": kernel, "flops_per_element": flops, "bytes_read_per_element": read,
            "bytes_written_per_element": written, "intensity": flops / (read + written), "bound": bound,
            "calls_per_sample": 8,
            "samples": 3, "seconds_min": seconds, "seconds_median": seconds, "seconds_mean": seconds,
            "seconds_max": seconds, "cv": 0.0, "gflops_best": gflops, "gflops_median": gflops,
            "gbytes_per_s_best": gbs, "gbytes_per_s_median": gbs, "flops_per_cycle": None,
            "bytes_per_cycle": None, "noisy": False})
    return {
        "program": "roofline", "version": "0.1.0",
        "profile": {"name": build, "vector_width": 4, "fma_contraction": False, "required_features": ["AVX"]},
        "machine": machine(caches, cpus),
        "run": {"n": n, "bytes_per_array": 8 * n, "threads": threads, "proc_bind": "false", "places": "unset",
                "min_sample_time_s": 0.001, "clock": "CLOCK_MONOTONIC", "samples": 3},
        "results": results}


# The sweep the ceiling cases read: one row per measured kernel whose rate
# matters, every other kernel of the same run at 1 GB/s. Each band ends at
# three quarters of its cache. With one thread the bands are L1 up to 24 KiB,
# L2 above 64 KiB up to 384 KiB, L3 above 1 MiB up to 3 MiB and DRAM above
# 8 MiB; with four, L1 up to 96 KiB, L2 above 256 KiB up to 1.5 MiB, no L3
# (3 MiB of its 4 MiB is less than twice the team's 2 MiB of L2) and DRAM
# above 8 MiB.
#   build, bytes per array, threads, label, GB/s
FIXTURE_ROWS = [
    ("avx", 4 * KIB, 1, "1/16 simple", 300),      # 4 KiB: L1, the L1 ceiling
    ("avx", 4 * KIB, 1, "8 fuseaware", 500),      # compute-bound: avx's compute ceiling, never a bandwidth one
    ("sse2", 24 * KIB, 1, "1/16 fuseaware", 320),  # three arrays, 72 KiB: L2, though one array fits L1
    ("avx", 256 * KIB, 1, "1/8 vo", 200),          # L2, below the 320 there
    ("avx", 2 * MIB, 1, "1/16 simple", 90),        # L3: one thread has the whole shared 4 MiB
    ("sse2", 4 * MIB, 1, "1/16 fuseaware", 60),    # 12 MiB: DRAM, the DRAM ceiling
    ("sse2", 16 * MIB, 1, "1/16 simple", 95),      # DRAM, but over 1.5 x 1/16 simple's 20 below: set aside
    ("sse2", 32 * MIB, 1, "1/16 simple", 70),      # set aside too
    ("avx", 64 * MIB, 1, "1/16 simple", 20),       # DRAM, the largest arrays
    ("avx", 64 * MIB, 1, "1/16 fuseaware", 50),    # the largest arrays: the 60 above is within 1.5 x this
    ("avx", 64 * MIB, 1, "8 simple", 900),         # DRAM-sized: no compute ceiling, highest as it is
    ("sse2", 256 * KIB, 1, "8 simple", 150),       # sse2's compute ceiling
    ("avx", 1536 * KIB, 4, "1/16 simple", 700),    # four threads: L2, the band's top, 3/4 of the team's 2 MiB
    ("avx", 64 * MIB, 4, "1/16 fuseaware", 80),    # four threads: DRAM
]


# Runs far faster than any in FIXTURE_ROWS whose working sets lie between
# two bands: past three quarters of a cache, but not more than twice the
# cache. Were any of them
# counted for a level, it would set that level's ceiling.
#   build, bytes per array, threads, label, GB/s
BETWEEN_BANDS_ROWS = [
    ("sse2", 16 * KIB, 1, "1/16 fuseaware", 990),  # 48 KiB: past L1, not above 64 KiB
    ("avx", 768 * KIB, 1, "1/16 simple", 980),     # past L2, not above 1 MiB
    ("avx", 768 * KIB, 1, "8 simple", 950),        # compute-bound at the same 768 KiB
    ("sse2", 2 * MIB, 1, "1/16 fuseaware", 970),   # 6 MiB: past L3, not above 8 MiB
    ("avx", 8 * MIB, 1, "1/8 vo", 960),            # exactly twice L3: not yet DRAM
    ("avx", 32 * KIB, 1, "1/8 vo", 990),           # the whole L1: past the band's top, not above twice it
    ("avx", 2 * MIB, 4, "1/16 simple", 990),       # four threads: the team's whole 2 MiB of L2
    ("avx", 192 * KIB, 4, "1/16 simple", 990),     # four threads: past 3/4 of the team's 128 KiB of L1
    ("avx", 4 * MIB, 4, "1/8 vo", 990),            # four threads: fits the L3, whose band is empty
    ("avx", 4 * MIB, 4, "8 fuseaware", 990),       # compute-bound at the same 4 MiB
]


def fixture_docs(caches=CACHES, rows=FIXTURE_ROWS):
    runs = {}
    for build, array_bytes, threads, label, gbs in rows:
        runs.setdefault((build, array_bytes, threads), {})[label] = gbs
    return [make_doc(build, array_bytes, threads, rates, caches) for (build, array_bytes, threads), rates in
            runs.items()]


def group_of(groups, threads):
    return next(g for g in groups if g["threads"] == threads)


def by_level(group):
    return {c["level"]: c for c in group["bandwidth"]}


def svg_texts(path):
    """Every text and title of an SVG file, which must be well-formed XML."""
    root = ET.parse(path).getroot()
    return ["".join(e.itertext()).strip() for e in root.iter()
            if e.tag.split("}")[-1] in ("text", "title")]


def stand_in_programs(bin_dir, program_text):
    """Makes bin_dir a --bin-dir of stand-ins: the build list, the build's
    kernel table and field list, and for each
    build program_text (formatted with {python}) as its program, beside
    template.json, the document of 4 KiB arrays they start from, and
    template_sweep.json, the same with the intensity sweep's results."""
    bin_dir.mkdir()
    (bin_dir / "template.json").write_text(json.dumps(make_doc("avx", 4 * KIB)))
    (bin_dir / "template_sweep.json").write_text(json.dumps(make_doc("avx", 4 * KIB, sweep={})))
    (bin_dir / "roofline_builds.json").write_text(json.dumps({"builds": BUILD_LIST}))
    shutil.copy(kernel_table.kernel_list_path(), bin_dir / kernel_table.KERNEL_LIST)
    shutil.copy(kernel_table.kernel_list_path().parent / FIELD_LIST, bin_dir / FIELD_LIST)
    for build in BUILD_LIST:
        program = bin_dir / build["program"]
        program.write_text(program_text.format(python=sys.executable))
        program.chmod(0o755)


def temporary_directory(test):
    """A fresh directory, removed when the test ends."""
    path = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, path, True)
    return Path(path)


def has_text(texts, *parts):
    return any(all(p in t for p in parts) for t in texts)


# The build list CMake writes beside the programs, as it stands for the six
# builds of the profile table.
BUILD_LIST = [
    {"name": "avx", "program": "roofline_avx", "vector_width": 4, "fma_contraction": False,
     "required_features": ["AVX"]},
    {"name": "noopt", "program": "roofline_noopt", "vector_width": 1, "fma_contraction": False,
     "required_features": ["AVX"]},
    {"name": "sse2", "program": "roofline_sse2", "vector_width": 2, "fma_contraction": False,
     "required_features": []},
    {"name": "fma", "program": "roofline_fma", "vector_width": 1, "fma_contraction": True,
     "required_features": ["AVX", "FMA3"]},
    {"name": "avx_fma", "program": "roofline_avx_fma", "vector_width": 4, "fma_contraction": True,
     "required_features": ["AVX", "AVX2", "FMA3"]},
    {"name": "avx512_fma", "program": "roofline_avx512_fma", "vector_width": 8, "fma_contraction": True,
     "required_features": ["AVX", "AVX2", "FMA3", "AVX-512F"]},
]


def report_cases():
    """The documents of whole reports, one case per way a chart can look:
    (name, documents, the sweep's facts)."""
    one_thread = [d for d in fixture_docs() if d["run"]["threads"] == 1]
    noisy = copy.deepcopy(one_thread)
    for doc in noisy:
        for result in doc["results"]:
            # The L1 ceiling's evidence and sse2's compute ceiling's.
            if (doc["profile"]["name"], doc["run"]["bytes_per_array"], result["label"]) in (
                    ("avx", 4 * KIB, "1/16 simple"), ("sse2", 256 * KIB, "8 simple")):
                result["noisy"], result["cv"] = True, 0.09
    slow = fixture_docs(rows=FIXTURE_ROWS[:9] + [("noopt", 4 * KIB, 1, "8 simple", 1e-4),
                                                 ("noopt", 4 * KIB, 1, "1/16 simple", 200)])
    slow = [d for d in slow if d["run"]["threads"] == 1]
    skipped = {"avx512_fma": "./roofline_avx512_fma: This processor lacks AVX-512F, which this build needs"}
    # With the intensity sweep: avx in L1, L2 and DRAM (its L3 left out),
    # sse2 in L1 only, one of its points noisy.
    swept = one_thread + [
        make_doc("avx", 16 * KIB, sweep=dict(zip(SWEEP_LABELS, (30, 60, 120, 240, 460, 470, 480, 490)))),
        make_doc("avx", 128 * KIB, sweep=dict(zip(SWEEP_LABELS, (25, 50, 100, 200, 400, 470, 480, 480)))),
        make_doc("avx", 16 * MIB, sweep=dict(zip(SWEEP_LABELS, (7, 15, 30, 60, 120, 240, 460, 470)))),
        make_doc("sse2", 16 * KIB, sweep=dict(zip(SWEEP_LABELS, (20, 40, 80, 140, 148, 149, 150, 150))))]
    swept[-1]["results"][-2]["noisy"], swept[-1]["results"][-2]["cv"] = True, 0.07
    left_out = [{"build": "avx", "threads": 1, "n": 2 * MIB // 8, "reason": "left out: a reason"}]
    return [
        ("levels known, one thread and four", fixture_docs(), {}),
        ("levels unknown, one thread", [d for d in fixture_docs(caches=[]) if d["run"]["threads"] == 1], {}),
        ("a skipped build and noisy ceilings", noisy, {"skipped_builds": skipped}),
        ("a point below the range", slow, {}),
        ("the intensity sweep", swept, {"intensity_sweep": {"run": True, "left_out": left_out}}),
    ]
