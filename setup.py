"""Builds and installs the Vostel extension module for the interpreter that runs it.

    pip install .                                   (Python 3, any setuptools)
    pip install --no-build-isolation .              (offline: the interpreter's own setuptools)
    python2.7 -m pip install --no-build-isolation .
    python2.7 setup.py install

The same source tree gives the Python 3 module and the Python 2.7 one; the
build settings that differ between them are chosen from the interpreter.
Everything the build writes (objects, egg-info, eggs) goes to a temporary
directory outside the source tree, which is removed when the build ends.

Machines without the `wheel` package (older setuptools needs it for
bdist_wheel, and pip cannot fetch it offline) get a small bdist_wheel of our
own below, enough for pip to build and install this one extension module.
"""

import atexit
import base64
import hashlib
import os
import re
import shutil
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext
try:
    from setuptools.command.build import build
except ImportError:  # setuptools before 62 (Python 2.7's among them)
    from distutils.command.build import build
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "Vostel"
STUB = "Vostel.pyi"
STUB_PACKAGE = "Vostel-stubs"


def project_version():
    """The version is kept once, in the CMake project line."""
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        m = re.search(r"project\(\s*Vostel\s+VERSION\s+([0-9.]+)", f.read())
    if not m:
        raise RuntimeError("no project version in CMakeLists.txt")
    return m.group(1)


# Which symbols a module file exports is decided by the linker version script
# alone (src/exports.map); hidden visibility would hide the driver's functions
# from it.
CXXFLAGS = ["-std=c++17"]
# SPI clock and read-back methods per deliverable: the Python 2.7 module runs
# the bus faster and has the shorter method table.
if sys.version_info[0] >= 3:
    DEFINES = [("VOSTEL_SPI_SPEED_HZ", "5000000"), ("VOSTEL_READBACKS", "1")]
else:
    DEFINES = [("VOSTEL_SPI_SPEED_HZ", "8000000"), ("VOSTEL_READBACKS", "0")]
    # Python 2.7's own headers still declare 'register' parameters.
    CXXFLAGS.append("-Wno-register")

SOURCES = ["src/spi.cpp", "src/gpio_sysfs.cpp", "src/gpio_lines.cpp", "src/gpio_cdev.cpp", "src/lora.cpp", "src/lora_airtime.cpp", "src/Vostel.cpp"]
EXPORTS = "src/exports.map"


def local_headers():
    found = []
    for d in ("include", "src"):
        for n in sorted(os.listdir(os.path.join(HERE, d))):
            if n.endswith(".h"):
                found.append(d + "/" + n)
    return found


def scratch_dir():
    """A private build directory outside the tree, removed at exit."""
    d = tempfile.mkdtemp(prefix="vostel-build-")
    atexit.register(shutil.rmtree, d, True)
    return d


class BuildExt(build_ext):
    # The interpreter's C flags are meant for C; -Wstrict-prototypes (Python
    # 2.7) only makes g++ warn about itself.
    def build_extensions(self):
        cc = self.compiler
        for attr in ("compiler_so", "compiler"):
            flags = getattr(cc, attr, None)
            if isinstance(flags, list):
                setattr(cc, attr, [f for f in flags if f != "-Wstrict-prototypes"])
        build_ext.build_extensions(self)


class BuildPy(build_py):
    # A single-file extension module cannot carry its own stub in a way that
    # type checkers accept (PEP 561 wants a package), so the stub goes out as
    # the stub-only package Vostel-stubs. Python 2.7 gets none: the stub
    # describes the Python 3 module.
    def run(self):
        build_py.run(self)
        if want_stub(self):
            target = os.path.join(self.build_lib, STUB_PACKAGE)
            self.mkpath(target)
            self.copy_file(os.path.join(HERE, STUB), os.path.join(target, "__init__.pyi"))

    def get_outputs(self, include_bytecode=1):
        outputs = build_py.get_outputs(self, include_bytecode)
        if want_stub(self):
            outputs.append(os.path.join(self.build_lib, STUB_PACKAGE, "__init__.pyi"))
        return outputs


def want_stub(cmd):
    return sys.version_info[0] >= 3


class Build(build):
    # There are no pure modules, so build would skip build_py, which
    # brings the stub along.
    sub_commands = [(name, want_stub if name == "build_py" else pred)
                    for name, pred in build.sub_commands]


def wheel_tags():
    """Python, ABI and platform tag of this interpreter (CPython only)."""
    major, minor = sys.version_info[:2]
    py = "cp%d%d" % (major, minor)
    if major >= 3:
        abi = py + getattr(sys, "abiflags", "")
    else:
        abi = py + "m" + ("u" if sys.maxunicode > 0xFFFF else "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return py, abi, plat


def record_line(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (rel, digest.decode("ascii"), len(data))


class MinimalBdistWheel(Command):
    """bdist_wheel for machines without the wheel package.

    Only what pip's PEP 517 path through setuptools.build_meta uses: the
    --dist-dir option, and egg2dist, which the dist_info command calls to turn
    egg-info metadata into a .dist-info directory.
    """

    description = "build a wheel of the extension module (without the wheel package)"
    user_options = [("dist-dir=", "d", "directory to put the wheel in")]

    def initialize_options(self):
        self.dist_dir = None

    def finalize_options(self):
        self.set_undefined_options("bdist", ("dist_dir", "dist_dir"))

    def egg2dist(self, egginfo_path, distinfo_path):
        if os.path.isdir(distinfo_path):
            shutil.rmtree(distinfo_path)
        os.makedirs(distinfo_path)
        shutil.copyfile(os.path.join(egginfo_path, "PKG-INFO"),
                        os.path.join(distinfo_path, "METADATA"))
        top = os.path.join(egginfo_path, "top_level.txt")
        if os.path.exists(top):
            shutil.copyfile(top, os.path.join(distinfo_path, "top_level.txt"))
        shutil.rmtree(egginfo_path)

    def run(self):
        self.run_command("build")
        root = self.get_finalized_command("build").build_platlib
        egg_info = self.get_finalized_command("egg_info")
        self.run_command("egg_info")

        version = self.distribution.get_version()
        distinfo_rel = "%s-%s.dist-info" % (NAME, version)
        distinfo = os.path.join(root, distinfo_rel)
        self.egg2dist(egg_info.egg_info, distinfo)
        py, abi, plat = wheel_tags()
        with open(os.path.join(distinfo, "WHEEL"), "w") as f:
            f.write("Wheel-Version: 1.0\nGenerator: Vostel setup.py\n"
                    "Root-Is-Purelib: false\nTag: %s-%s-%s\n" % (py, abi, plat))

        files = []
        for d, _, names in os.walk(root):
            for n in names:
                files.append(os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/"))
        files.sort()
        record_rel = distinfo_rel + "/RECORD"
        lines = [record_line(root, rel) for rel in files] + [record_rel + ",,"]
        with open(os.path.join(root, record_rel), "w") as f:
            f.write("\n".join(lines) + "\n")

        self.mkpath(self.dist_dir)
        wheel = os.path.join(self.dist_dir, "%s-%s-%s-%s-%s.whl" % (NAME, version, py, abi, plat))
        with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as z:
            for rel in files + [record_rel]:
                z.write(os.path.join(root, rel), rel)
        shutil.rmtree(distinfo)


def command_classes():
    classes = {"build": Build, "build_ext": BuildExt, "build_py": BuildPy}
    if not has_bdist_wheel():
        classes["bdist_wheel"] = MinimalBdistWheel
    return classes


def has_bdist_wheel():
    """setuptools 70.1 and later bring bdist_wheel; before, the wheel package."""
    for module in ("setuptools.command.bdist_wheel", "wheel.bdist_wheel"):
        try:
            __import__(module)
            return True
        except ImportError:
            pass
    return False


SCRATCH = scratch_dir()

setup(
    name=NAME,
    version=project_version(),
    description="Drives one SX1276 LoRa transceiver over spidev and sysfs GPIO",
    ext_modules=[Extension(
        NAME,
        sources=SOURCES,
        depends=local_headers() + [EXPORTS],
        include_dirs=["include"],
        define_macros=DEFINES,
        extra_compile_args=CXXFLAGS,
        # The C library and POSIX threads only: the C++ runtime pieces are
        # linked in and stay hidden behind the version script.
        extra_link_args=["-Wl,--version-script=" + os.path.join(HERE, EXPORTS),
                         "-static-libstdc++", "-static-libgcc"],
        libraries=["pthread"],
        language="c++",
    )],
    cmdclass=command_classes(),
    zip_safe=False,
    options={
        "build": {"build_base": os.path.join(SCRATCH, "build")},
        "egg_info": {"egg_base": SCRATCH},
        "bdist": {"dist_dir": os.path.join(SCRATCH, "dist")},
    },
)
