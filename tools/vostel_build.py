"""What the tools know of a build directory, in one place: the build says it
itself in vostel-build.txt, which CMake writes (its kind, the board library,
and for each interpreter version the module directory and the interpreter).

Used by tests/examples/run_examples.py (tools/run-examples) and bench/run;
tools/vostel-sim reads the same file from sh.
"""

import glob
import os
import subprocess

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
BUILD_FILE = "vostel-build.txt"


class BuildError(Exception):
    """A build or an interpreter that cannot serve, said in one line."""


def read(build):
    """{key: value} of the build's file; {} when it has none (not built, or
    configured by an older tree)."""
    try:
        with open(os.path.join(build, BUILD_FILE)) as f:
            lines = f.read().splitlines()
    except (IOError, OSError):
        return {}
    return dict(l.split("=", 1) for l in lines if "=" in l and not l.startswith("#"))


def board_library(build):
    return read(build).get("board") or os.path.join(build, "sim", "libvostelsim.so")


def module_dir(build, version):
    return read(build).get("python" + version) or os.path.join(build, "py" + version)


def has_module(build, version):
    return bool(glob.glob(os.path.join(module_dir(build, version), "Vostel*.so")))


def _version_key(version):
    return tuple(int(x) for x in version.split("."))


def interpreters(build):
    """[(version, interpreter)] the build made a module for, oldest first."""
    info = read(build)
    found = [(k[len("interpreter"):], v) for k, v in info.items() if k.startswith("interpreter")]
    return sorted(((v, p) for v, p in found if has_module(build, v)), key=lambda vp: _version_key(vp[0]))


def version_of(py):
    """X.Y of an interpreter; BuildError when it cannot be run."""
    try:
        out = subprocess.check_output([py, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                      stderr=subprocess.STDOUT, universal_newlines=True)
    except OSError as e:
        raise BuildError("%s cannot be run: %s" % (py, e.strerror or e))
    except subprocess.CalledProcessError as e:
        last = (e.output or "").strip().splitlines()
        raise BuildError("%s cannot be run: it exited with status %d%s"
                         % (py, e.returncode, ": " + last[-1] if last else ""))
    return out.strip()


def kind(build):
    """plain, sanitizer or cross; None for a build that says nothing."""
    return read(build).get("kind")
