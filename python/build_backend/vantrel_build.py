"""PEP 517 build backend of the vantrel wheel: the project's CMake build.

It configures the source tree for the running interpreter, builds the
extension, the driver libraries and vantrel-sim, installs them into a staging
folder laid out as the package (vantrel/, vantrel/.libs/, vantrel/bin/) and
zips that folder into a wheel. Only the standard library is needed, so it
works in any virtual environment without the package index (setuptools would
need the `wheel` package for that, which a fresh venv of another Python lacks).

config_settings: build-dir=<folder> (default build-wheel/<tag>-<interpreter>
under the source tree), cmake-args="<-D...> ...". $CMAKE, $CMAKE_GENERATOR
and $VANTREL_WHEEL_JOBS are honoured, and $VANTREL_WHEEL_BUILD_DIR and
$VANTREL_WHEEL_CMAKE_ARGS where the settings are not given: Debian's pip 23.0
does not hand --config-settings on to the build of `pip install <tree>`.
"""
import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "vantrel"
SITE = "site-packages"  # the folder of the package in the staging tree


def _version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(vantrel VERSION ([0-9.]+)", f.read())
    if not m:
        raise RuntimeError("no project version in CMakeLists.txt")
    return m.group(1)


def _tag():
    impl = "cp" if sys.implementation.name == "cpython" else sys.implementation.name[:2]
    py = f"{impl}{sys.version_info[0]}{sys.version_info[1]}"
    plat = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{py}-{py}-{plat}"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\n"
            "Summary: Vantrel USB data-acquisition boards from Python\n"
            "Requires-Python: >=3.8\nRequires-Dist: numpy\n")


def _run(cmd):
    print("vantrel_build:", " ".join(shlex.quote(c) for c in cmd), file=sys.stderr, flush=True)
    subprocess.run(cmd, check=True, stdout=sys.stderr)


def _build(config_settings):
    cs = config_settings or {}
    key = hashlib.sha1(os.path.realpath(sys.executable).encode()).hexdigest()[:8]
    build = os.path.abspath(cs.get("build-dir") or os.environ.get("VANTREL_WHEEL_BUILD_DIR")
                            or os.path.join(ROOT, "build-wheel", f"{_tag()}-{key}"))
    stage = build + "-stage"
    cmake = os.environ.get("CMAKE", "cmake")
    gen = []
    fresh = not os.path.exists(os.path.join(build, "CMakeCache.txt"))
    if fresh and not os.environ.get("CMAKE_GENERATOR") and shutil.which("ninja"):
        gen = ["-G", "Ninja"]
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
    # The package's own layout: libraries in vantrel/.libs, programs in
    # vantrel/bin; the build's RUNPATHs follow it.
    _run([cmake, "-S", ROOT, "-B", build, *gen, "-DCMAKE_BUILD_TYPE=Release",
          f"-DPython3_EXECUTABLE={sys.executable}", f"-DVANTREL_PYTHON_INSTALL_DIR={SITE}",
          f"-DCMAKE_INSTALL_LIBDIR={SITE}/{NAME}/.libs", f"-DCMAKE_INSTALL_BINDIR={SITE}/{NAME}/bin",
          "-DVANTREL_TESTS=OFF", "-DVANTREL_BENCH=OFF", "-DVANTREL_GATEWAY=OFF",
          "-DVANTREL_MAN=OFF", *launcher, *shlex.split(cs.get("cmake-args", os.environ.get("VANTREL_WHEEL_CMAKE_ARGS", "")))])
    jobs = os.environ.get("VANTREL_WHEEL_JOBS", str(os.cpu_count() or 2))
    _run([cmake, "--build", build, "-j", jobs])
    shutil.rmtree(stage, ignore_errors=True)
    for component in ("runtime", "python", "tools"):
        _run([cmake, "--install", build, "--prefix", stage, "--component", component, "--strip"])
    return os.path.join(stage, SITE, NAME)


def _record_line(arc, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arc},sha256={digest},{len(data)}"


def _dist_info(directory):
    info = os.path.join(directory, f"{NAME}-{_version()}.dist-info")
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return os.path.basename(info)


# ------------------------------------------------------------------ PEP 517
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _dist_info(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    package = _build(config_settings)
    version = _version()
    wheel = f"{NAME}-{version}-{_tag()}.whl"
    info = f"{NAME}-{version}.dist-info"
    records = []
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        def add(arc, data, mode=0o644):
            zi = zipfile.ZipInfo(arc, date_time=(1980, 1, 1, 0, 0, 0))
            zi.external_attr = (0o100000 | mode) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
            records.append(_record_line(arc, data))

        for folder, dirs, files in os.walk(package):
            dirs.sort()
            rel = os.path.relpath(folder, os.path.dirname(package))
            # libvantrel and its driver links serve Scilab and C programs,
            # not this package; a wheel holds no symbolic links.
            if rel.replace(os.sep, "/").startswith(f"{NAME}/.libs/vantrel"):
                dirs[:] = []
                continue
            for name in sorted(files):
                path = os.path.join(folder, name)
                if os.path.islink(path) or name.endswith(".pyc"):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                mode = 0o755 if os.access(path, os.X_OK) else 0o644
                add(f"{rel}/{name}".replace(os.sep, "/"), data, mode)
        add(f"{info}/METADATA", _metadata().encode())
        add(f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: vantrel_build\n"
                              f"Root-Is-Purelib: false\nTag: {_tag()}\n").encode())
        records.append(f"{info}/RECORD,,")
        z.writestr(zipfile.ZipInfo(f"{info}/RECORD", date_time=(1980, 1, 1, 0, 0, 0)),
                   "\n".join(records) + "\n")
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    # The tracked files of the checkout, as they are in the working tree.
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.decode().split("\0")
    base = f"{NAME}-{_version()}"
    name = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as t:
        for f in filter(None, files):
            if os.path.lexists(os.path.join(ROOT, f)):
                t.add(os.path.join(ROOT, f), f"{base}/{f}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return name
