"""The package installs offline with the documented command, and finds the
library through QUENLITH_MDNS_LIBRARY or by its installed name."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1]
PROBE = "import quenlith_mdns as q; print(q.version(), q.__file__)"


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment (with Debian's site packages, for setuptools) holding the installed package."""
    root = tmp_path_factory.mktemp("install")
    source = root / "src"
    # A copy, so that the build leaves nothing in the source tree.
    shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(root / "venv")], check=True)
    python = root / "venv" / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "-q", str(source)],
                   check=True, cwd=root, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    return python


def probe(python, **env):
    clean = {k: v for k, v in os.environ.items() if k not in ("QUENLITH_MDNS_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    return subprocess.run([str(python), "-c", PROBE], capture_output=True, text=True, cwd="/",
                          env=dict(clean, **env))


def test_installed_package_loads_the_library(venv):
    library = os.environ["QUENLITH_MDNS_LIBRARY"]
    by_path = probe(venv, QUENLITH_MDNS_LIBRARY=library)
    assert by_path.returncode == 0, by_path.stderr
    version, where = by_path.stdout.split()
    assert version == "1.5.0" and str(venv.parents[1]) in where  # the installed copy, not the source tree
    assert (Path(where).parent / "py.typed").exists()

    by_name = probe(venv, LD_LIBRARY_PATH=str(Path(library).parent))
    assert by_name.returncode == 0 and by_name.stdout.startswith("1.5.0"), by_name.stderr

    missing = probe(venv, QUENLITH_MDNS_LIBRARY="/nonexistent/libquenlith-mdns.so.1")
    assert missing.returncode != 0 and "LibraryNotFoundError" in missing.stderr
    assert "QUENLITH_MDNS_LIBRARY" in missing.stderr


def test_type_hints_hold():
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null",
                              str(PACKAGE / "quenlith_mdns")], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
