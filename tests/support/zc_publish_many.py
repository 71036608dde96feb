# SPDX-License-Identifier: MIT
"""python-zeroconf publishing many services, for the chatter benchmark: N
instances "Publisher I" of TYPE, each on its own host name zpubI.local. at
ADDR, registered one after the other, kept until SIGTERM.

    zc_publish_many.py ADDR N TYPE        (e.g. 10.80.0.60 50 _qbridge._tcp.local.)
"""

import signal
import socket
import sys
import threading

from zeroconf import ServiceInfo, Zeroconf


def main():
    addr, count, type_ = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    zc = Zeroconf(interfaces=[addr])
    for i in range(1, count + 1):
        info = ServiceInfo(type_, f"Publisher {i}.{type_}", addresses=[socket.inet_aton(addr)], port=7000 + i,
                           properties={"n": str(i)}, server=f"zpub{i}.local.")
        zc.register_service(info)
    print("registered", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait()
    zc.close()


if __name__ == "__main__":
    main()
