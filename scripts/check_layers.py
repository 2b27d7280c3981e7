#!/usr/bin/env python3
"""Checks that the gate's floors point one way.

Every folder of the gate's own code stands on a floor. A file may include headers of its own
folder and of lower floors only; a static library may link only libraries of lower floors.
Loadable modules (modules/<name>/) are built on their own: they may include only base/ and the
module interfaces (modules/*.h). Tools, tests, benchmarks and fuzz targets stand above
everything and are not checked.

    python3 scripts/check_layers.py          prints every violation, exit 1 when there is one
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Lowest first. Folders on one line share a floor and may not include each other.
FLOORS = [
    ["base", "modules"],          # dependency-free helpers, the module interfaces
    ["diag"],                     # log facility, module loader, paths
    ["diag/recorder"],            # packet recorder
    ["thread"],                   # worker threads, thread manager, rate counter
    ["packet"],                   # server packet, pool, framing, buffers
    ["server"],                   # network-process and server-object bases
    ["client"],                   # client sessions and the client process
    ["route"],                    # route server link, records, run state
    ["script"],                   # Python script host
    ["status"],                   # status server link
    ["console"],                  # operator console and metrics
    ["gate"],                     # main window, entry, start and stop
]

# The static library each floor builds (CMake target names).
LIBRARIES = {
    "base": "vev_base", "diag": "vev_diag", "diag/recorder": "vev_recorder",
    "thread": "vev_thread", "packet": "vev_packet", "server": "vev_server",
    "client": "vev_client", "route": "vev_route", "script": "vev_script",
    "status": "vev_status", "console": "vev_console", "gate": "vev_gate",
}

UNCHECKED = {"tools", "tests", "bench", "fuzz", "build", "docs", "scripts", "web", "deploy"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r"target_link_libraries\(\s*(\S+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", re.S)


def floor_of(folder):
    """The floor index of a folder (deepest known prefix), or None when unchecked."""
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        prefix = "/".join(parts[:n])
        for index, names in enumerate(FLOORS):
            if prefix in names:
                return index, prefix
    return None


def owner_of(path):
    """(floor, folder) of the header or source at path relative to the root."""
    folder = str(pathlib.PurePosixPath(path).parent)
    return floor_of(folder)


def check_includes(problems):
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc", ".i"):
            continue
        rel = path.relative_to(ROOT).as_posix()
        if rel.split("/")[0] in UNCHECKED or rel.startswith("build"):
            continue
        text = path.read_text(errors="replace")
        # A loadable module: only base/ and the interfaces beside it.
        if rel.startswith("modules/") and rel.count("/") >= 2:
            module = "/".join(rel.split("/")[:2])
            for target in INCLUDE.findall(text):
                if "/" not in target:
                    continue
                if target.startswith(module + "/") or target.startswith("base/"):
                    continue
                if target.startswith("modules/") and target.count("/") == 1:
                    continue
                problems.append(f"{rel}: module includes {target}")
            continue
        mine = owner_of(rel)
        if mine is None:
            continue
        for target in INCLUDE.findall(text):
            if "/" not in target:
                continue
            theirs = owner_of(target)
            if theirs is None:
                problems.append(f"{rel}: includes {target}, which stands on no floor")
                continue
            if theirs[1] == mine[1]:
                continue
            if theirs[0] >= mine[0]:
                problems.append(f"{rel}: includes {target} (floor {theirs[1]}/ is not below {mine[1]}/)")


def check_links(problems):
    by_name = {lib: floor_of(folder) for folder, lib in LIBRARIES.items()}
    for cmake in sorted(ROOT.rglob("CMakeLists.txt")):
        rel = cmake.relative_to(ROOT).as_posix()
        if rel.split("/")[0] in UNCHECKED:
            continue
        for target, deps in LINK.findall(cmake.read_text()):
            if target not in by_name:
                continue
            mine = by_name[target]
            for dep in deps.split():
                if dep in by_name and dep != target and by_name[dep][0] >= mine[0]:
                    problems.append(f"{rel}: {target} links {dep} (not a lower floor)")


def main():
    problems = []
    check_includes(problems)
    check_links(problems)
    for line in problems:
        print(line)
    if problems:
        print(f"layers: {len(problems)} include(s) or link(s) point the wrong way")
        return 1
    print("layers: every include and link points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
