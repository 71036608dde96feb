# SPDX-License-Identifier: MIT
"""The test network: before the first test this pytest process moves into the
library's namespace of the interop lab (tests/interop/lab.py), a private
network namespace joined by a veth pair to a peer namespace where
python-zeroconf runs. Nothing the tests send reaches the machine's own
interfaces. Without the rights to build the lab the run ends with exit 77
(skipped) and its reason, except under CI, where it fails.

Run with Debian's /usr/bin/python3 (python3-zeroconf, python3-pytest), with
QUENLITH_MDNS_LIBRARY naming the built library.
"""

import ctypes
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
INTEROP = HERE.parents[1] / "tests" / "interop"
SKIP = 77
_CLONE_NEWNET = 0x40000000

_lab = None


def _end_run(why):
    if os.environ.get("CI") == "true":
        pytest.exit(f"python tests cannot run under CI: {why}", returncode=1)
    pytest.exit(f"python tests skipped: {why}", returncode=SKIP)


def _netns_id(path):
    return os.readlink(path)


def _enter_netns_of(pid):
    """Moves this process (its only thread) into the network namespace of pid."""
    libc = ctypes.CDLL(None, use_errno=True)
    before = _netns_id("/proc/thread-self/ns/net")
    fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
    try:
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns failed")
    finally:
        os.close(fd)
    now = _netns_id("/proc/thread-self/ns/net")
    if now == before or now != _netns_id(f"/proc/{pid}/ns/net"):
        raise RuntimeError("still in the machine's own network namespace")


def pytest_sessionstart(session):
    global _lab
    if os.geteuid() != 0:
        _end_run("network namespaces need root")
    if not (INTEROP / "lab.py").exists():
        _end_run(f"the interop lab is not at {INTEROP}")
    if not os.environ.get("QUENLITH_MDNS_LIBRARY"):
        _end_run("QUENLITH_MDNS_LIBRARY does not name the library to test")
    sys.path.insert(0, str(INTEROP))
    import lab

    try:
        _lab = lab.Lab()
    except SystemExit:
        _end_run("cannot build the test network (see above)")
    try:
        _enter_netns_of(_lab.lib_pid)
    except Exception as exc:
        _lab.close()
        _end_run(f"cannot enter the test namespace: {exc}")


def pytest_sessionfinish(session, exitstatus):
    if _lab is not None:
        if exitstatus not in (0, SKIP):
            _lab.dump_logs()
        _lab.close()


@pytest.fixture(scope="session")
def lab_():
    """The interop lab: this process is in its "lib" namespace."""
    return _lab


@pytest.fixture(scope="session")
def addrs():
    import lab

    return lab


class ZeroconfPublisher:
    """zc_publisher.py in the peer namespace."""

    def __init__(self, lab_):
        import lab

        self.lab = lab_
        self.lines = lab_.spawn_lines("peer", [lab.PYTHON, str(HERE / "zc_publisher.py"), lab.PEER4],
                                      log="zc-publisher.err", stdin=subprocess.PIPE)
        if not self.lines.wait_for(lambda ls: any('"ready"' in l for l in ls), 30):
            raise RuntimeError("python-zeroconf did not start:\n" + lab_.log("zc-publisher.err"))

    def send(self, **cmd):
        start = len(self.lines.seen)
        self.lines.proc.stdin.write(json.dumps(cmd) + "\n")
        self.lines.proc.stdin.flush()
        done = self.lines.wait_for(lambda ls: any(f'"event": "{cmd["op"]}"' in l for l in ls[start:]), 30)
        if not done:
            raise RuntimeError(f"python-zeroconf did not {cmd['op']}:\n" + self.lab.log("zc-publisher.err"))

    def close(self):
        self.lab.end(self.lines.proc)


@pytest.fixture
def zc_publisher(lab_):
    pub = ZeroconfPublisher(lab_)
    yield pub
    pub.close()


@pytest.fixture
def zc_browser(lab_, request):
    """python-zeroconf's browser (tests/interop/zc_peer.py) in the peer namespace, for the types
    given by the test's ``zc_types`` marker."""
    types = request.node.get_closest_marker("zc_types").args
    zc = lab_.zeroconf("peer", "browse", *types)
    yield zc
    lab_.end(zc.proc)


def pytest_configure(config):
    config.addinivalue_line("markers", "zc_types(*types): service types python-zeroconf browses")
