# SPDX-License-Identifier: MIT
"""python-zeroconf's browser, as an application uses it, for the many-host
tests: browses one service type, resolves every instance it hears of, and
prints {"resolved": N, "seconds": S} each time one more is resolved, S
counted from the browser's start.

    zc_browse.py ADDR TYPE        (e.g. 10.80.1.102 _qbridge._tcp.local.)
"""

import json
import sys
import threading
import time

from zeroconf import ServiceBrowser, Zeroconf


def main():
    addr, type_ = sys.argv[1], sys.argv[2]
    zc = Zeroconf(interfaces=[addr])
    lock = threading.Lock()
    resolved = set()
    start = time.monotonic()

    def resolve(name):
        info = zc.get_service_info(type_, name, timeout=5000)
        if info is None or not info.addresses or not info.port:
            return
        with lock:
            resolved.add(name)
            print(json.dumps({"resolved": len(resolved), "seconds": time.monotonic() - start}), flush=True)

    class Listener:
        def add_service(self, zc_, t, name):
            threading.Thread(target=resolve, args=(name,), daemon=True).start()

        def update_service(self, zc_, t, name):
            pass

        def remove_service(self, zc_, t, name):
            pass

    ServiceBrowser(zc, [type_], Listener())
    try:
        while True:
            time.sleep(1)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
