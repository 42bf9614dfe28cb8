"""Builds kestro._kestro with CMake (python/CMakeLists.txt), which compiles the library from the
checkout this folder lives in. Offline: nothing is fetched; install with

    python3 -m pip install --no-build-isolation --no-index ./python
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11

        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(HERE), "-B", str(build),
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            f"-DKESTRO_PY_OUTPUT_DIR={target.parent}",
            f"-DCMAKE_BUILD_TYPE={os.environ.get('KESTRO_PY_BUILD_TYPE', 'Release')}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += os.environ.get("KESTRO_PY_CMAKE_ARGS", "").split()
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(6, os.cpu_count() or 1)))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target", "_kestro"],
                       check=True)
        built = sorted(target.parent.glob("_kestro*.so"))
        if not built:
            raise RuntimeError(f"the build left no _kestro module in {target.parent}")
        if built[0] != target:
            built[0].replace(target)


setup(ext_modules=[CMakeExtension("kestro._kestro")], cmdclass={"build_ext": CMakeBuild})
