# SPDX-License-Identifier: MIT
"""Independent checks of the wide-area wire code, with dnspython.

  oracle.py check KEY HEX          verify a signed request; print its sections
  oracle.py show HEX               print the sections of an unsigned message
  oracle.py respond KEY HEX RCODE TSIG_ERROR [SHIFT]
                                   print a signed response to the request (hex);
                                   SHIFT seconds are added to its time signed
  oracle.py zone ADDR ZONE KEY     transfer the zone (AXFR, signed) from the
                                   server at ADDR and print its records but the
                                   SOA, sorted, as "owner ttl class type rdata"

KEY is "algorithm:name:secret". Sections print one record a line, as
"SECTION owner ttl class type rdata", then the EDNS options as "OPT code hex".
"""
import sys
import time

import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsig
import dns.update
import dns.zone


def keyring_of(text):
    alg, name, secret = text.split(":", 2)
    key = dns.tsig.Key(dns.name.from_text(name), secret, dns.name.from_text(alg))
    return {key.name: key}, key


def show(msg):
    names = ("ZONE", "PREREQ", "UPDATE", "ADDITIONAL") if msg.opcode() == dns.opcode.UPDATE else (
        "QUESTION", "ANSWER", "AUTHORITY", "ADDITIONAL")
    for title, section in zip(names, msg.sections):
        for rrset in section:
            if title in ("ZONE", "QUESTION"):
                print(title, rrset.name.to_text(), dns.rdataclass.to_text(rrset.rdclass),
                      dns.rdatatype.to_text(rrset.rdtype))
                continue
            cls = dns.rdataclass.to_text(rrset.deleting or rrset.rdclass)
            if len(rrset) == 0:
                print(title, rrset.name.to_text(), rrset.ttl, cls, dns.rdatatype.to_text(rrset.rdtype))
            for rd in rrset:
                print(title, rrset.name.to_text(), rrset.ttl, cls, dns.rdatatype.to_text(rrset.rdtype),
                      rd.to_text())
    for opt in msg.options:
        print("OPT", int(opt.otype), opt.to_wire().hex())
    if msg.had_tsig:
        print("TSIG", msg.keyname.to_text(), msg.keyalgorithm.to_text())


def main():
    cmd = sys.argv[1]
    if cmd == "show":
        show(dns.message.from_wire(bytes.fromhex(sys.argv[2])))
    elif cmd == "check":
        keyring, _ = keyring_of(sys.argv[2])
        show(dns.message.from_wire(bytes.fromhex(sys.argv[3]), keyring=keyring))
    elif cmd == "respond":
        keyring, key = keyring_of(sys.argv[2])
        query = dns.message.from_wire(bytes.fromhex(sys.argv[3]), keyring=keyring)
        response = dns.message.make_response(query)
        response.set_rcode(dns.rcode.from_text(sys.argv[4]))
        error = int(sys.argv[5])
        shift = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        other = b""
        if error == dns.rcode.BADTIME:
            other = int(time.time() + shift).to_bytes(6, "big")
        response.use_tsig(keyring, key.name, tsig_error=error, other_data=other, algorithm=key.algorithm)
        if shift:
            real = time.time
            time.time = lambda: real() + shift
        print(response.to_wire().hex())
    elif cmd == "zone":
        keyring, key = keyring_of(sys.argv[4])
        xfr = dns.query.xfr(sys.argv[2], sys.argv[3], keyring=keyring, keyname=key.name,
                            keyalgorithm=key.algorithm, lifetime=10, relativize=False)
        zone = dns.zone.from_xfr(xfr, relativize=False)
        lines = []
        for name, ttl, rd in zone.iterate_rdatas():
            if rd.rdtype != dns.rdatatype.SOA:
                lines.append(f"{name.to_text()} {ttl} IN {dns.rdatatype.to_text(rd.rdtype)} {rd.to_text()}")
        print("\n".join(sorted(lines)))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
