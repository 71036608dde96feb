# SPDX-License-Identifier: MIT
"""The build backend of the package (PEP 517, PEP 660), kept in the tree.

It needs nothing but the standard library, so ``pip install ./python``
works offline in any Python 3.9+ that has pip, with or without build
isolation: no setuptools, no wheel package. The package is pure Python, so a
wheel is the package's files, a ``_version.py`` and the metadata.

The version is the project's, read from the ``project()`` line of the
CMakeLists.txt beside this directory (in a checkout), or from PKG-INFO (in a
source archive this backend made). The metadata comes from the [project]
table of pyproject.toml.
"""

import ast
import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PACKAGE = "quenlith_mdns"
PACKAGE_FILES = ("*.py", "py.typed")
LICENSE = "LICENSE"


# ---- pyproject.toml -------------------------------------------------------------------------------

def _read_toml(text):
    """The tables of a TOML text. Python 3.11 reads it with tomllib; before
    that, this reads the plain subset pyproject.toml is written in: tables,
    and keys whose values are strings, numbers, booleans or arrays of them."""
    try:
        import tomllib
        return tomllib.loads(text)
    except ImportError:
        pass
    data, table, pending = {}, None, ""
    for raw in text.splitlines():
        line = raw.strip()
        if not pending and (not line or line.startswith("#")):
            continue
        if not pending and line.startswith("["):
            table = data
            for part in line.strip("[]").split("."):
                table = table.setdefault(part.strip(), {})
            continue
        pending += " " + line
        key, _, value = pending.partition("=")
        value = value.strip()
        if value.startswith("[") and value.count("[") > value.count("]"):
            continue  # an array over several lines
        pending = ""
        value = re.sub(r"\btrue\b", "True", re.sub(r"\bfalse\b", "False", value))
        table[key.strip().strip('"')] = ast.literal_eval(value)
    return data


def _project():
    return _read_toml((HERE / "pyproject.toml").read_text(encoding="utf-8"))["project"]


def project_version(root=HERE):
    """The version of the project: project(... VERSION x.y.z) in ../CMakeLists.txt,
    else the Version of PKG-INFO in a source archive."""
    cmake = root.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"project\(\s*quenlith-mdns\s+VERSION\s+([0-9][0-9.]*)", cmake.read_text(encoding="utf-8"))
        if found:
            return found.group(1)
    pkg_info = root / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version: (\S+)$", pkg_info.read_text(encoding="utf-8"), re.M)
        if found:
            return found.group(1)
    raise RuntimeError(f"quenlith-mdns: no version: neither {cmake} (a checkout; pip 21.3 or later builds "
                       f"there) nor {pkg_info} (a source archive) was found")


def _metadata(version):
    project = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {version}",
             f"Summary: {project['description']}", f"License: {project['license']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    readme = (HERE / project["readme"]).read_text(encoding="utf-8")
    lines += ["Description-Content-Type: text/markdown", "", readme]
    return "\n".join(lines)


# ---- files ---------------------------------------------------------------------------------------

def _epoch():
    """Archive times: SOURCE_DATE_EPOCH when set, so that a wheel is reproducible."""
    return max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)  # zip starts in 1980


def _package_files():
    files = set()
    for pattern in PACKAGE_FILES:
        files.update(p for p in (HERE / PACKAGE).rglob(pattern)
                     if p.name != "_version.py" and "__pycache__" not in p.parts)
    return sorted(files)


def _license_file():
    for candidate in (HERE.parent / LICENSE, HERE / LICENSE):
        if candidate.is_file():
            return candidate
    return None


def _version_module(version):
    return f'# Written by the build.\n__version__ = "{version}"\n'


def _dist_info(version):
    return f"{PACKAGE}-{version}.dist-info"


def _dist_info_files(version):
    """(name within the dist-info folder, bytes)."""
    files = [("METADATA", _metadata(version).encode()),
             ("WHEEL", b"Wheel-Version: 1.0\nGenerator: quenlith_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n")]
    license_file = _license_file()
    if license_file:
        files.append((LICENSE, license_file.read_bytes()))
    return files


class _Wheel:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.record = []
        self.date = time.gmtime(_epoch())[:6]

    def add(self, name, data):
        info = zipfile.ZipInfo(name, self.date)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.record.append(f"{name},sha256={digest},{len(data)}")

    def close(self, dist_info):
        record = f"{dist_info}/RECORD"
        self.add(record, "\n".join(self.record + [f"{record},,"]).encode() + b"\n")
        self.zip.close()


def _wheel_name(version):
    return f"{PACKAGE}-{version}-py3-none-any.whl"


def _write_wheel(wheel_directory, version, package_entries):
    name = _wheel_name(version)
    wheel = _Wheel(Path(wheel_directory) / name)
    for entry, data in package_entries:
        wheel.add(entry, data)
    for entry, data in _dist_info_files(version):
        wheel.add(f"{_dist_info(version)}/{entry}", data)
    wheel.close(_dist_info(version))
    return name


# ---- the hooks -----------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = project_version()
    folder = Path(metadata_directory) / _dist_info(version)
    folder.mkdir(parents=True, exist_ok=True)
    for entry, data in _dist_info_files(version):
        (folder / entry).write_bytes(data)
    return folder.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = project_version()
    entries = [(p.relative_to(HERE).as_posix(), p.read_bytes()) for p in _package_files()]
    entries.append((f"{PACKAGE}/_version.py", _version_module(version).encode()))
    return _write_wheel(wheel_directory, version, entries)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts this directory on the path: the package is
    used where it stands, and its __version__ falls back to "0+unknown"."""
    version = project_version()
    return _write_wheel(wheel_directory, version, [(f"{PACKAGE}.pth", f"{HERE}\n".encode())])


def build_sdist(sdist_directory, config_settings=None):
    """A source archive of this directory that builds without the checkout
    around it: the version goes into its PKG-INFO, the licence beside it."""
    version = project_version()
    base = f"quenlith_mdns-{version}"
    name = f"{base}.tar.gz"
    members = [("PKG-INFO", _metadata(version).encode())]
    for path in [HERE / "pyproject.toml", HERE / "README.md", Path(__file__)] + _package_files():
        members.append((path.relative_to(HERE).as_posix(), path.read_bytes()))
    license_file = _license_file()
    if license_file:
        members.append((LICENSE, license_file.read_bytes()))
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for member, data in sorted(members):
            info = tarfile.TarInfo(f"{base}/{member}")
            info.size, info.mtime, info.mode = len(data), _epoch(), 0o644
            tar.addfile(info, io.BytesIO(data))
    return name


if __name__ == "__main__":
    # python3 quenlith_build.py DIR: writes the wheel into DIR and prints its name.
    print(build_wheel(sys.argv[1] if len(sys.argv) > 1 else "."))
