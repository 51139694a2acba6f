"""Another build of voxkit beside the one measured: a benchmark runs each
build in a process of its own (this same script with --child), which makes
one call when told to and answers "wall cpu", so that the builds can take
turns call by call (`handoff.py --against`, `copies.py --against`).

A folder holding another build is made with
``pip install --no-deps --target FOLDER .`` in that checkout. Its child is
started with -S: no .pth files, so that no development install of this
checkout redirects the import; `use_other_build`, called before NumPy is
imported, puts that build's folder first on the path, then the
interpreter's own packages (NumPy). Imports nothing but the standard library.
"""
import argparse
import os
import site
import subprocess
import sys


def use_other_build():
    """In a child for another build (--path FOLDER --site DIRS): that folder first, then DIRS."""
    if "--path" in sys.argv:
        sys.path.insert(0, sys.argv[sys.argv.index("--path") + 1])
        sys.path.extend(sys.argv[sys.argv.index("--site") + 1].split(os.pathsep))


def add_options(parser):
    """--against and --this, and the child's own options."""
    parser.add_argument("--against", help="a folder holding another build of voxkit")
    parser.add_argument("--this", help="a folder holding the build to measure (default: the one imported)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--site", help=argparse.SUPPRESS)


class Build:
    """One build in a child process: `script --child` with `options`, and --path for a folder.

    The child prints the folder voxkit came from, then answers each request
    line with one line "wall cpu".
    """

    def __init__(self, name, path, script, options):
        command = [sys.executable]
        if path:
            command.append("-S")
        command += [os.path.abspath(script), "--child"] + list(options)
        if path:
            command += ["--path", path, "--site", os.pathsep.join(site.getsitepackages())]
        self.name = name
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.location = self.process.stdout.readline().strip()

    def ask(self, request):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        wall, cpu = (float(v) for v in self.process.stdout.readline().split())
        return wall, cpu

    def close(self):
        self.process.stdin.close()
        self.process.wait()
