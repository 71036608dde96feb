#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Captures the seed corpus of the datagram fuzz targets: real Multicast DNS
traffic on a private link, written one datagram per file.

    sudo /usr/bin/python3 fuzz/capture_corpus.py TOOL OUTDIR

TOOL is a built quenlith. The script moves itself into a private network
namespace (nothing is sent on the machine's own interfaces) and lays out

    q0 10.77.0.1/24, fd00:77::1/64  <-veth->  q1 10.77.0.2/24, fd00:77::2/64

with q1 in a second namespace. On q0 it runs quenlith publish (announcements,
replies, goodbyes), quenlith browse (the enumeration query), dig (a
conventional unicast query and its reply) and a few queries of its own with
the unicast-response bit, several questions and a known answer; behind q1 it
runs python-zeroconf (probes, announcements, browsing queries with known
answers, goodbyes) and avahi-daemon (probes, announcements, replies), when
they are installed. A listener on q0 records every datagram sent to the groups;
the unicast replies to the script's own queries are recorded too. Identical
datagrams are kept once, and at most a few per source and kind.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PER_KIND = 4
GROUP4, GROUP6, PORT = "224.0.0.251", "ff02::fb", 5353


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check)


def name_bytes(name):
    out = b""
    for label in name.strip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def query(qid, questions, answers=()):
    """questions: (name, type, qclass); answers: (name, type, ttl, rdata)."""
    msg = struct.pack(">HHHHHH", qid, 0, len(questions), len(answers), 0, 0)
    for name, qtype, qclass in questions:
        msg += name_bytes(name) + struct.pack(">HH", qtype, qclass)
    for name, rtype, ttl, rdata in answers:
        msg += name_bytes(name) + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata
    return msg


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.got = []  # (phase, source address, bytes)
        self.phase = "setup"
        self.stop = False
        self.threads = []

    def add(self, source, data):
        with self.lock:
            self.got.append((self.phase, source, data))

    def listen_group(self):
        index = socket.if_nametoindex("q0")
        s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s4.bind((GROUP4, PORT))
        s4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      socket.inet_aton(GROUP4) + socket.inet_aton("10.77.0.1"))
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s6.bind((GROUP6, PORT, 0, index))
        s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                      socket.inet_pton(socket.AF_INET6, GROUP6) + struct.pack("@I", index))
        for s in (s4, s6):
            self.watch(s)

    def watch(self, sock):
        sock.settimeout(0.2)

        def loop():
            while not self.stop:
                try:
                    data, addr = sock.recvfrom(9000)
                except socket.timeout:
                    continue
                self.add(addr[0], data)

        t = threading.Thread(target=loop, daemon=True)
        t.start()
        self.threads.append(t)


def lay_out(holder):
    sh("ip link set lo up && ip link add q0 type veth peer name q1 && "
       "sysctl -qw net.ipv6.conf.q0.accept_dad=0 net.ipv6.conf.q1.accept_dad=0 && "
       f"ip link set q1 netns {holder} && ip link set q0 up && "
       "ip addr add 10.77.0.1/24 dev q0 && ip -6 addr add fd00:77::1/64 dev q0 nodad && "
       "ip route add 224.0.0.0/4 dev q0")
    sh(f"nsenter --net=/proc/{holder}/ns/net sh -c 'ip link set lo up && ip link set q1 up && "
       "ip addr add 10.77.0.2/24 dev q1 && ip -6 addr add fd00:77::2/64 dev q1 nodad && "
       "ip route add 224.0.0.0/4 dev q1'")
    for _ in range(100):
        out = subprocess.run("ip -6 addr show dev q0 scope link", shell=True, capture_output=True, text=True).stdout
        if "inet6" in out:
            return
        time.sleep(0.05)


def avahi_script(tmp):
    conf = os.path.join(tmp, "avahi.conf")
    run = os.path.join(tmp, "run")
    services = os.path.join(tmp, "services")
    os.makedirs(os.path.join(run, "avahi-daemon"), exist_ok=True)
    os.makedirs(services, exist_ok=True)
    with open(conf, "w") as f:
        f.write("[server]\nhost-name=avahipeer\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
                "allow-interfaces=q1\nenable-dbus=no\n[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=yes\n[reflector]\n[rlimits]\n")
    with open(os.path.join(services, "printer.service"), "w") as f:
        f.write('<?xml version="1.0" standalone="no"?>\n<!DOCTYPE service-group SYSTEM "avahi-service.dtd">\n'
                '<service-group><name>Avahi Printer</name><service><type>_ipp._tcp</type><port>631</port>'
                '<txt-record>rp=printers/lab</txt-record><txt-record>ty=Lab Printer</txt-record>'
                '</service></service-group>\n')
    return (f"mount --make-rprivate / && mount --bind {run} /run && mount --bind {services} /etc/avahi/services && "
            f"exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-proc-title --no-rlimits")


ZC_PEER = r"""
import socket, sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["10.77.0.2"], ip_version=IPVersion.V4Only)
info = ServiceInfo("_http._tcp.local.", "Zeroconf Web._http._tcp.local.", port=8080, server="zcpeer.local.",
                   addresses=[socket.inet_aton("10.77.0.2")], properties={"path": "/", "v": "1"})
zc.register_service(info)
class L:
    def add_service(self, *a): pass
    def update_service(self, *a): pass
    def remove_service(self, *a): pass
ServiceBrowser(zc, ["_ipp._tcp.local.", "_http._tcp.local."], L())
zc.get_service_info("_ipp._tcp.local.", "Office Printer._ipp._tcp.local.", timeout=2000)
time.sleep(3)
zc.unregister_service(info)
zc.close()
"""


def main():
    if len(sys.argv) != 3 and not (len(sys.argv) == 4 and sys.argv[1] == "--inside"):
        sys.exit(__doc__)
    if sys.argv[1] != "--inside":
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), "--inside",
                              os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])])
    tool, outdir = sys.argv[2], sys.argv[3]
    tmp = tempfile.mkdtemp(prefix="qmdns-corpus-")
    holder = subprocess.Popen(["unshare", "--net", "sleep", "300"])
    procs = [holder]
    try:
        for _ in range(100):
            if os.readlink(f"/proc/{holder.pid}/ns/net") != os.readlink("/proc/self/ns/net"):
                break
            time.sleep(0.02)
        lay_out(holder.pid)
        peer = ["nsenter", f"--net=/proc/{holder.pid}/ns/net"]
        rec = Recorder()
        rec.listen_group()

        rec.phase = "quenlith"
        publisher = subprocess.Popen([tool, "publish", "--hostname", "quenlith", "--addr", "10.77.0.1",
                                      "--addr6", "fd00:77::1", "--duration", "12",
                                      "--service", "_ipp._tcp", "Office Printer", "631",
                                      '{"rp":"ipp/print","ty":"Office"}',
                                      "--service", "_http._tcp", "Office Web", "80", '{"path":"/"}'],
                                     stdout=subprocess.DEVNULL)
        procs.append(publisher)
        time.sleep(1.0)
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.bind(("10.77.0.1", 0))
        rec.watch(client)
        qu = 0x8001
        for qid, qs, ans in [
            (0, [("quenlith.local", 1, 1)], ()),
            (0, [("quenlith.local", 255, qu)], ()),
            (0x1234, [("_services._dns-sd._udp.local", 12, 1)], ()),
            (0, [("_ipp._tcp.local", 12, 1)],
             [("_ipp._tcp.local", 12, 4500, name_bytes("Other._ipp._tcp.local"))]),
            (0, [("Office Printer._ipp._tcp.local", 33, 1), ("Office Printer._ipp._tcp.local", 16, 1),
                 ("quenlith.local", 28, 1)], ()),
        ]:
            msg = query(qid, qs, ans)
            rec.add("query", msg)
            client.sendto(msg, (GROUP4, PORT))
            time.sleep(0.3)
        rec.phase = "dig"
        sh("dig +tries=1 +time=1 -p 5353 @224.0.0.251 Office\\ Web._http._tcp.local SRV >/dev/null", check=False)
        sh("dig +tries=1 +time=1 -p 5353 @10.77.0.1 quenlith.local A >/dev/null", check=False)

        rec.phase = "browse"
        subprocess.run([tool, "browse", "--duration", "2", "--json"], stdout=subprocess.DEVNULL, check=False)

        if subprocess.run(["/usr/bin/python3", "-c", "import zeroconf"], capture_output=True).returncode == 0:
            rec.phase = "zeroconf"
            subprocess.run(peer + ["/usr/bin/python3", "-c", ZC_PEER], check=False, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if shutil.which("avahi-daemon"):
            rec.phase = "avahi"
            avahi = subprocess.Popen(peer + ["unshare", "--mount", "--", "sh", "-c", avahi_script(tmp)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(avahi)
            time.sleep(4)
            for qs in ([("avahipeer.local", 255, 1)], [("_ipp._tcp.local", 12, 1)]):
                client.sendto(query(0, qs), (GROUP4, PORT))
                time.sleep(0.5)
            avahi.terminate()
            avahi.wait(timeout=10)
        rec.phase = "quenlith"
        publisher.wait(timeout=30)  # its goodbyes
        time.sleep(0.5)
        rec.stop = True
        ours = {"query"} | set(local_addresses("q0"))
        write(rec.got, outdir, ours)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def kind(data):
    """query / response, and whether it has more than one section in use."""
    if len(data) < 12:
        return "short"
    flags, qd, an, ns, ar = struct.unpack(">HHHHH", data[2:12])
    return ("response" if flags & 0x8000 else "query") + ("-auth" if ns else "") + ("-extra" if ar else "")


def local_addresses(ifname):
    out = subprocess.run(f"ip -o addr show dev {ifname}", shell=True, capture_output=True, text=True).stdout
    return [line.split()[3].split("/")[0] for line in out.splitlines() if len(line.split()) > 3]


def write(got, outdir, ours):
    """Datagrams from q0's addresses are the library's (or, in the dig and
    browse phases, those tools'), named with the phase when it is another; the
    others are named after the peer of the phase in which they were heard."""
    os.makedirs(outdir, exist_ok=True)
    seen, per = set(), {}
    for phase, source, data in got:
        if data in seen:
            continue
        seen.add(data)
        family = "6" if ":" in source else "4"
        who = phase
        if source.split("%")[0] in ours:
            who = "quenlith" if phase == "quenlith" else f"quenlith-{phase}"
        key = f"{who}-{kind(data)}-v{family}"
        n = per.get(key, 0)
        if n >= PER_KIND:
            continue
        per[key] = n + 1
        with open(os.path.join(outdir, f"{key}-{n + 1}.bin"), "wb") as f:
            f.write(data)
    for key in sorted(per):
        print(f"{key}: {per[key]}")


if __name__ == "__main__":
    main()
