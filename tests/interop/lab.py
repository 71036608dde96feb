# SPDX-License-Identifier: MIT
"""A two-host network for the interop tests, and the peers that run in it.

    library namespace                      peer namespace
    ql0 10.78.0.1/24, fd00:78::1/64  <-veth->  qp0 10.78.0.2/24, fd00:78::2/64

Each namespace is pinned by a holder process of ours; nothing is named in
/run/netns, so nothing outlives the test. Every process started here gets
SIGKILL when the test process dies (PR_SET_PDEATHSIG), and close() ends them
by PID. avahi-daemon runs from a configuration of our own, limited to qp0,
with its runtime directory in a private mount namespace and its D-Bus on a
private dbus-daemon whose socket lives in the lab's temporary directory.

Run with Debian's /usr/bin/python3 (python3-zeroconf, python3-dnspython).
"""

import argparse
import ctypes
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

LIB_IF, PEER_IF = "ql0", "qp0"
LIB4, PEER4 = "10.78.0.1", "10.78.0.2"
LIB6, PEER6 = "fd00:78::1", "fd00:78::2"

SKIP = 77
PYTHON = "/usr/bin/python3"  # Debian's, with python3-zeroconf and python3-dnspython

# What the library publishes in the tests: two services with TXT data.
SERVICES = [
    {"type": "_qtest._tcp", "name": "Quenlith Web", "port": 8080,
     "json": '{"path":"/index.html","mode":"full"}', "txt": {"path": "/index.html", "mode": "full"}},
    {"type": "_qsense._udp", "name": "Quenlith Sensor", "port": 9090,
     "json": '{"room":"lab 7","v":"2"}', "txt": {"room": "lab 7", "v": "2"}},
]
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def under_ci():
    return os.environ.get("CI") == "true"


def skip_or_fail(why):
    """Without the rights to build namespaces the tier is skipped, except under CI."""
    print(f"interop test skipped: {why}", file=sys.stderr)
    sys.exit(1 if under_ci() else SKIP)


def warn_host_mdns():
    """Installing avahi-daemon must not leave a daemon on the machine's own
    interfaces; say so loudly if something holds port 5353 out here."""
    try:
        out = subprocess.run(["ss", "-ulpn"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return
    held = [line for line in out.splitlines() if re.search(r":5353\s", line)]
    if held:
        print("WARNING: port 5353 is open in the machine's own network namespace:", *held, sep="\n  ",
              file=sys.stderr)


def deadline_wait(pred, timeout, step=0.1):
    """Polls pred() until it returns something true or the timeout passes."""
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= end:
            return got
        time.sleep(step)


class Lines:
    """Collects the stdout lines of a long-running process as they come."""

    def __init__(self, proc):
        self.proc = proc
        self.seen = []
        self.cv = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cv:
                self.seen.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_for(self, pred, timeout):
        """Waits until pred(lines so far) gives something true; returns it (or the last false value)."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                got = pred(list(self.seen))
                left = end - time.monotonic()
                if got or left <= 0:
                    return got
                self.cv.wait(min(left, 0.5))

    def json_rows(self, lines=None):
        rows = []
        for line in self.seen if lines is None else lines:
            try:
                rows.append(json.loads(line))
            except ValueError:
                pass
        return rows


def avahi_unescape(text):
    """avahi-browse -p writes special characters of names as \\DDD (decimal)."""
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def avahi_rows(lines):
    """Parses avahi-browse -p -r lines into dicts; resolved rows carry host,
    address, port and txt (a set of the TXT strings)."""
    rows = []
    for line in lines:
        f = line.split(";")
        if len(f) < 6 or f[0] not in "+-=":
            continue
        row = {"event": f[0], "iface": f[1], "proto": f[2], "name": avahi_unescape(f[3]),
               "type": f[4], "domain": f[5]}
        if f[0] == "=" and len(f) >= 10:
            txt = ";".join(f[9:])
            row.update(host=f[6], address=f[7], port=int(f[8]),
                       txt=set(re.findall(r'"((?:[^"\\]|\\.)*)"', txt)))
        rows.append(row)
    return rows


class Checks:
    """Records every failed expectation, so that one run reports them all."""

    def __init__(self):
        self.failed = []
        self.notes = []

    def expect(self, cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            self.failed.append(what)
        return cond

    def note(self, what):
        print("note " + what, flush=True)
        self.notes.append(what)

    def exit_code(self):
        if self.failed:
            print(f"{len(self.failed)} check(s) failed:", *self.failed, sep="\n  ", flush=True)
            return 1
        return 0


class Driver:
    """The library's side: tests/interop/driver, fed commands on stdin."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def cmd(self, *words, timeout=20):
        """Sends one command; returns the text printed before its END line."""
        self.proc.stdin.write("\t".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        out = []
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                raise TimeoutError(f"driver gave no answer to {words!r} in {timeout}s")
            if line is None:
                raise RuntimeError(f"driver exited during {words!r}")
            if line == "END":
                return "\n".join(out)
            out.append(line)

    def rc(self, *words, timeout=20):
        """Runs a command that returns a code; fails loudly on a negative one."""
        text = self.cmd(*words, timeout=timeout)
        code = int(text.split()[0].split("=")[1])
        if code < 0:
            raise AssertionError(f"{words!r} returned {text}")
        return code

    def publish(self, host, services, port=5353):
        self.rc("iface", LIB4)
        self.rc("hostname", host)
        self.rc("addr", LIB4)
        self.rc("addr6", LIB6)
        for svc in services:
            self.rc("service", svc["type"], svc["name"], svc["port"], svc["json"])
        self.rc("start", port)


class Lab:
    def __init__(self):
        if os.geteuid() != 0:
            skip_or_fail("network namespaces need root")
        for tool in ("ip", "unshare", "nsenter"):
            if shutil.which(tool) is None:
                skip_or_fail(f"{tool} is not installed")
        warn_host_mdns()
        self.tmp = tempfile.mkdtemp(prefix="qmdns-interop-")
        self.procs = []
        self.bus = None
        self.buses = {}  # side -> its own bus, where a side runs an avahi-daemon of its own
        try:
            self.lib_pid = self._holder()
            self.peer_pid = self._holder()
            self.sides = {"lib": self.lib_pid, "peer": self.peer_pid}
            self._lay_out_link()
        except Exception as exc:
            self.close()
            skip_or_fail(f"cannot build the test network: {exc}")

    # ---- namespaces ------------------------------------------------------------
    def _holder(self):
        p = subprocess.Popen(["unshare", "--net", "--", "sleep", "infinity"],
                             preexec_fn=_die_with_parent, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        netns = f"/proc/{p.pid}/ns/net"
        # unshare execs sleep once the namespace exists; wait for that.
        deadline_wait(lambda: os.readlink(netns) != os.readlink("/proc/self/ns/net")
                      and os.readlink(f"/proc/{p.pid}/exe").endswith("sleep"), 5, 0.01)
        if os.readlink(netns) == os.readlink("/proc/self/ns/net"):
            raise RuntimeError("unshare --net did not give a new namespace")
        return p.pid

    def add_host(self, side):
        """A further namespace, a host of its own named side (no links yet)."""
        self.sides[side] = self._holder()
        self._sh(side, "ip link set lo up")
        return self.sides[side]

    def prefix(self, side):
        pid = self.sides[side]
        return ["nsenter", f"--net=/proc/{pid}/ns/net", "--"]

    def _sh(self, side, script):
        subprocess.run(self.prefix(side) + ["sh", "-ec", script], check=True,
                       stdin=subprocess.DEVNULL, timeout=30)

    def _lay_out_link(self):
        self._sh("lib", f"ip link add {LIB_IF} type veth peer name {PEER_IF} netns {self.peer_pid}")
        for side, ifname, a4, a6 in (("lib", LIB_IF, LIB4, LIB6), ("peer", PEER_IF, PEER4, PEER6)):
            self._sh(side, f"""
                ip link set lo up
                sysctl -qw net.ipv6.conf.{ifname}.accept_dad=0
                ip link set {ifname} up
                ip addr add {a4}/24 dev {ifname}
                ip -6 addr add {a6}/64 dev {ifname} nodad
                ip route add 224.0.0.0/4 dev {ifname}
            """)
        # Both ends need their link-local address before IPv6 multicast works.
        for side, ifname in (("lib", LIB_IF), ("peer", PEER_IF)):
            ok = deadline_wait(lambda: "scope link" in self.out(side, ["ip", "-6", "addr", "show", "dev", ifname])
                               and "tentative" not in self.out(side, ["ip", "-6", "addr", "show", "dev", ifname]), 10)
            if not ok:
                raise RuntimeError(f"no IPv6 link-local address on {ifname}")

    def link_local(self, side):
        ifname = LIB_IF if side == "lib" else PEER_IF
        for line in self.out(side, ["ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"]).splitlines():
            words = line.split()
            return words[words.index("inet6") + 1].split("/")[0]
        return ""

    def mac(self, side):
        ifname = LIB_IF if side == "lib" else PEER_IF
        with_mac = self.out(side, ["cat", f"/sys/class/net/{ifname}/address"]).strip()
        if with_mac:
            return with_mac
        words = self.out(side, ["ip", "-o", "link", "show", "dev", ifname]).split()
        return words[words.index("link/ether") + 1]

    # ---- processes ---------------------------------------------------------------
    def env(self, extra=None, side=None):
        env = dict(os.environ)
        bus = self.buses.get(side, self.bus)
        if bus:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = bus
        env.update(extra or {})
        return env

    def run(self, side, argv, timeout=30, check=False, **kw):
        return subprocess.run(self.prefix(side) + list(argv), capture_output=True, text=True,
                              timeout=timeout, check=check, env=self.env(kw.pop("env", None), side),
                              stdin=subprocess.DEVNULL, **kw)

    def out(self, side, argv, timeout=30):
        return self.run(side, argv, timeout=timeout).stdout

    def spawn(self, side, argv, log=None, **kw):
        """Starts a long-lived process in a namespace; its output goes to a log file."""
        if "stdout" not in kw:
            logf = open(os.path.join(self.tmp, log or os.path.basename(argv[0]) + ".log"), "ab")
            kw["stdout"] = logf
            kw["stderr"] = subprocess.STDOUT
        kw.setdefault("stdin", subprocess.DEVNULL)
        p = subprocess.Popen(self.prefix(side) + list(argv), preexec_fn=_die_with_parent,
                             env=self.env(kw.pop("env", None), side), **kw)
        self.procs.append(p)
        return p

    def end(self, p, sig=signal.SIGTERM, timeout=10):
        """Ends one of our processes by PID and reaps it."""
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        if p in self.procs:
            self.procs.remove(p)

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def dump_logs(self):
        for name in sorted(os.listdir(self.tmp)):
            if name.endswith((".log", ".err")):
                print(f"---- {name} (last 4000 characters)\n{self.log(name)[-4000:]}", flush=True)

    def close(self):
        for p in reversed(list(self.procs)):
            self.end(p, timeout=5)
        if os.environ.get("QMDNS_INTEROP_KEEP"):
            print(f"interop: kept {self.tmp}", file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def spawn_lines(self, side, argv, log=None, stdin=subprocess.DEVNULL):
        """Starts a process whose stdout the test reads line by line."""
        name = log or os.path.basename(argv[0]) + ".err"
        p = self.spawn(side, argv, stdin=stdin, stdout=subprocess.PIPE, text=True, bufsize=1,
                       stderr=open(os.path.join(self.tmp, name), "ab"))
        return Lines(p)

    def zeroconf(self, side, *args):
        """python-zeroconf through zc_peer.py; waits until it is ready."""
        addr = LIB4 if side == "lib" else PEER4
        here = os.path.dirname(os.path.abspath(__file__))
        zc = self.spawn_lines(side, [PYTHON, os.path.join(here, "zc_peer.py"), addr] + list(args),
                              log=f"zeroconf-{args[0]}.err", stdin=subprocess.PIPE)
        if not zc.wait_for(lambda ls: any('"ready"' in l for l in ls), 30):
            raise RuntimeError("python-zeroconf did not start:\n" + self.log(f"zeroconf-{args[0]}.err"))
        return zc

    # ---- the library -------------------------------------------------------------
    def driver(self, path):
        p = self.spawn("lib", [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=open(os.path.join(self.tmp, "driver.err"), "ab"), text=True, bufsize=1)
        return Driver(p)

    # ---- D-Bus and avahi-daemon ----------------------------------------------------
    def start_bus(self, side="peer"):
        """A private bus with the system-bus rules, for avahi-daemon and its clients.
        The peer's is the lab's default bus; another side gets one of its own."""
        tag = "" if side == "peer" else f"-{side}"
        sock = os.path.join(self.tmp, f"system_bus_socket{tag}")
        conf = os.path.join(self.tmp, f"bus{tag}.conf")
        template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "avahi_bus.conf")
        with open(template) as t, open(conf, "w") as f:
            f.write(t.read().replace("@SOCKET@", sock))
        self.spawn(side, ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={conf}"], log=f"dbus{tag}.log")
        if not deadline_wait(lambda: os.path.exists(sock), 10):
            raise RuntimeError("dbus-daemon did not create its socket:\n" + self.log(f"dbus{tag}.log"))
        if side == "peer":
            self.bus = f"unix:path={sock}"
        else:
            self.buses[side] = f"unix:path={sock}"

    def start_avahi(self, host_name="avahipeer", extra_server="", side="peer", interfaces=PEER_IF, services=None):
        """avahi-daemon on qp0 only (or on the given side and interfaces); returns
        once it has registered on the bus and finished probing its own host name.
        services: {file name: service-group XML} for its services directory."""
        if (self.bus if side == "peer" else self.buses.get(side)) is None:
            self.start_bus(side)
        self.avahi_runs = getattr(self, "avahi_runs", 0) + 1
        tag = f"avahi-{self.avahi_runs}"
        conf = os.path.join(self.tmp, f"{tag}.conf")
        run = os.path.join(self.tmp, f"{tag}-run")
        service_dir = os.path.join(self.tmp, f"{tag}-services")
        self.avahi_log = f"{tag}.log"
        os.makedirs(os.path.join(run, "avahi-daemon"), exist_ok=True)
        os.makedirs(service_dir, exist_ok=True)
        for name, xml in (services or {}).items():
            with open(os.path.join(service_dir, name), "w") as f:
                f.write(xml)
        with open(conf, "w") as f:
            f.write(f"""[server]
host-name={host_name}
domain-name=local
use-ipv4=yes
use-ipv6=yes
allow-interfaces={interfaces}
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
{extra_server}
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=yes
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
[rlimits]
""")
        # /run/avahi-daemon (pid file, socket) and the static services directory
        # are fixed paths: give this daemon private ones in a mount namespace.
        script = (f"mount --make-rprivate / && mount --bind {run} /run && "
                  f"mount --bind {service_dir} /etc/avahi/services && "
                  f"exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-proc-title --no-rlimits --debug")
        self.avahi = self.spawn(side, ["unshare", "--mount", "--", "sh", "-c", script], log=self.avahi_log)
        ok = deadline_wait(lambda: "Server startup complete" in self.log(self.avahi_log) or self.avahi.poll() is not None, 20)
        if not ok or self.avahi.poll() is not None:
            raise RuntimeError("avahi-daemon did not start:\n" + self.log(self.avahi_log))
        return self.avahi

    # ---- capture ------------------------------------------------------------------
    def start_capture(self, name="wire.pcap"):
        path = os.path.join(self.tmp, name)
        p = self.spawn("lib", ["dumpcap", "-q", "-i", LIB_IF, "-f", "udp port 5353", "-w", path], log="dumpcap.log")
        if not deadline_wait(lambda: "Capturing on" in self.log("dumpcap.log") or p.poll() is not None, 15):
            raise RuntimeError("dumpcap did not start:\n" + self.log("dumpcap.log"))
        if p.poll() is not None:
            raise RuntimeError("dumpcap failed:\n" + self.log("dumpcap.log"))
        return p, path

    def stop_capture(self, cap):
        p, path = cap
        self.end(p, sig=signal.SIGINT)
        return path


def main(body):
    """Runs body(lab, args, checks) in a fresh lab and exits with its verdict.
    Everything the lab started is ended and removed on the way out."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--stub-resolve")
    parser.add_argument("--quenlith")
    args = parser.parse_args()
    lab = Lab()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    checks = Checks()
    try:
        body(lab, args, checks)
    except Exception as exc:  # a broken step ends the test
        checks.expect(False, f"test body raised {type(exc).__name__}: {exc}")
        traceback.print_exc()
    finally:
        if checks.failed:
            lab.dump_logs()
        lab.close()
    sys.exit(checks.exit_code())
