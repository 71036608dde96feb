# SPDX-License-Identifier: MIT
"""The package installs offline with the documented command, under Debian's
Python and under the python3 first on PATH when that is another (a pyenv
interpreter, say), and finds the library through QUENLITH_MDNS_LIBRARY or by
its installed name."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1]
PROBE = "import quenlith_mdns as q; print(q.version(), q.__version__, q.__file__)"
sys.path.insert(0, str(PACKAGE))
from quenlith_build import project_version  # noqa: E402  (the backend, beside the package)


def interpreters():
    """Debian's Python (this one), and python3 on PATH when it is another of 3.9 or later."""
    found = [pytest.param(sys.executable, id="debian")]
    other = shutil.which("python3")
    if other:
        real = subprocess.run([other, "-c", "import sys; print(sys.executable if sys.version_info >= (3, 9) else '')"],
                              capture_output=True, text=True, cwd="/").stdout.strip()
        if real and os.path.realpath(real) != os.path.realpath(sys.executable):
            found.append(pytest.param(real, id="path"))
    return found


@pytest.fixture(scope="module", params=interpreters())
def venv(request, tmp_path_factory):
    """A virtual environment of the interpreter holding the installed package,
    built as the README says: offline, without build isolation."""
    root = tmp_path_factory.mktemp("install")
    # A copy of what the build reads (the package and the project's version),
    # so that the build leaves nothing in the source tree.
    source = root / "src"
    shutil.copytree(PACKAGE, source / "python",
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__", "_version.py"))
    for name in ("CMakeLists.txt", "LICENSE"):
        shutil.copy(PACKAGE.parent / name, source / name)
    subprocess.run([request.param, "-m", "venv", str(root / "venv")], check=True)
    python = root / "venv" / "bin" / "python"
    installed = subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "-q",
                                str(source / "python")], capture_output=True, text=True, cwd=root,
                               env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert not list((source / "python").rglob("_version.py")), "the build wrote into the source tree"
    return python


def probe(python, **env):
    clean = {k: v for k, v in os.environ.items() if k not in ("QUENLITH_MDNS_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    return subprocess.run([str(python), "-c", PROBE], capture_output=True, text=True, cwd="/",
                          env=dict(clean, **env))


def test_installed_package_loads_the_library(venv):
    library = os.environ["QUENLITH_MDNS_LIBRARY"]
    by_path = probe(venv, QUENLITH_MDNS_LIBRARY=library)
    assert by_path.returncode == 0, by_path.stderr
    version, package_version, where = by_path.stdout.split()
    assert version == package_version == project_version()
    assert str(venv.parents[1]) in where  # the installed copy, not the source tree
    assert (Path(where).parent / "py.typed").exists()

    by_name = probe(venv, LD_LIBRARY_PATH=str(Path(library).parent))
    assert by_name.returncode == 0 and by_name.stdout.startswith(project_version() + " "), by_name.stderr

    missing = probe(venv, QUENLITH_MDNS_LIBRARY="/nonexistent/libquenlith-mdns.so.1")
    assert missing.returncode != 0 and "LibraryNotFoundError" in missing.stderr
    assert "QUENLITH_MDNS_LIBRARY" in missing.stderr


def test_type_hints_hold():
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null",
                              str(PACKAGE / "quenlith_mdns")], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
