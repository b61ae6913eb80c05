#!/usr/bin/env bash
# Checks the lock annotations (GUARDED_BY, REQUIRES, ... of platform/Mutex.h) with clang's
# thread-safety analysis: every source file of the libraries below is compiled with
# `clang++ -fsyntax-only -Wthread-safety -Werror` and the flags the build gave it (from
# the build's compile_commands.json, whatever the compiler was; flags clang does not know
# are left out). The build need not be clang's: the analysis only reads the code.
#
#   scripts/check-thread-safety.sh [COMPILE_COMMANDS]   (default build/compile_commands.json)
#
# Exits 0 when every file compiles clean; 1 when any does not (clang's messages say where
# and why); 2 when it cannot check (no clang++, no compile_commands.json, or a library
# below without a single source in it).
set -euo pipefail
cd "$(dirname "$0")/.."

# The libraries whose mutexes are annotated, or may be: their folders.
libraries=(platform zmq protocol broker store)

commands=${1:-build/compile_commands.json}
if ! command -v clang++ >/dev/null; then
  echo "check-thread-safety: clang++ not found (Debian package clang)" >&2
  exit 2
fi
if [ ! -f "$commands" ]; then
  echo "check-thread-safety: $commands not found: configure a build first" >&2
  exit 2
fi

exec python3 - "$commands" "$PWD" "${libraries[@]}" <<'EOF'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

commands_file, root, libraries = sys.argv[1], sys.argv[2], sys.argv[3:]
# Flags of the build's compile step that name its outputs, with the value that follows.
OUTPUT_FLAGS_WITH_VALUE = {"-o", "-MT", "-MF", "-MQ"}
OUTPUT_FLAGS = {"-c", "-MD", "-MMD"}


def library_of(path):
    relative = os.path.relpath(path, root)
    folder = relative.split(os.sep, 1)[0]
    return folder if folder in libraries and not relative.startswith("..") else None


def compile_flags(entry):
    """The entry's arguments without compiler, outputs and source file."""
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    words = words[1:]
    if words and os.path.basename(words[0]).startswith(("c++", "g++", "clang")):
        words = words[1:]  # the compiler behind a launcher such as ccache
    flags, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in OUTPUT_FLAGS_WITH_VALUE:
            skip = True
        elif word not in OUTPUT_FLAGS and word != entry["file"]:
            flags.append(word)
    return flags


known = {}


def clang_knows(flag):
    """Whether clang++ takes FLAG (a warning option it does not know counts as unknown)."""
    if flag not in known:
        probe = ["clang++", "-fsyntax-only", "-Werror=unknown-warning-option", "-x", "c++", os.devnull, flag]
        known[flag] = subprocess.run(probe, capture_output=True).returncode == 0
    return known[flag]


def usable(flags):
    result, pending = [], None
    for flag in flags:
        if pending is not None:  # the value of -I, -D, -isystem written apart
            result += [pending, flag]
            pending = None
        elif flag in ("-I", "-D", "-isystem", "-include"):
            pending = flag
        elif flag.startswith(("-I", "-D")) or clang_knows(flag):
            result.append(flag)
    return result


def check(entry):
    command = ["clang++"] + usable(compile_flags(entry))
    command += ["-fsyntax-only", "-Wthread-safety", "-Werror", entry["file"]]
    done = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr


with open(commands_file) as f:
    entries = [e for e in json.load(f) if library_of(e["file"])]
empty = sorted(set(libraries) - {library_of(e["file"]) for e in entries})
if empty:
    print("check-thread-safety: no sources of " + ", ".join(empty) + " in " + commands_file, file=sys.stderr)
    sys.exit(2)
entries.sort(key=lambda e: e["file"])
for entry in entries:
    usable(compile_flags(entry))  # probes each flag once, before the parallel part
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for path, code, messages in pool.map(check, entries):
        if code != 0:
            failed += 1
            print("FAILED " + os.path.relpath(path, root) + "\n" + messages, file=sys.stderr)
print(f"check-thread-safety: {len(entries)} files of {', '.join(libraries)}; {failed} failed")
sys.exit(1 if failed else 0)
EOF
