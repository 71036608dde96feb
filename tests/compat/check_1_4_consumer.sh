#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The 1.4 consumer binds every library function it uses to the version node
# of 1.4 (QUENLITH_MDNS_1), needs the SONAME libquenlith-mdns.so.1, and runs.
#   check_1_4_consumer.sh CONSUMER
set -euo pipefail
consumer=$1
fail() { echo "1.4 consumer: $*" >&2; exit 1; }

readelf -d "$consumer" | grep -q 'NEEDED.*\[libquenlith-mdns\.so\.1\]' || fail "does not need libquenlith-mdns.so.1"
bound=$(readelf --dyn-syms -W "$consumer" | awk '$7 == "UND" && $8 ~ /^mdns_/ {print $8}' | sed 's/ (.*//' | sort)
[ "$(echo "$bound" | wc -l)" -eq 17 ] || fail "expected 17 library functions, found: $bound"
others=$(echo "$bound" | grep -v '@QUENLITH_MDNS_1$' || true)
[ -z "$others" ] || fail "functions not bound to QUENLITH_MDNS_1: $others"
"$consumer" || fail "does not run against the current library"
echo "1.4 consumer: the seventeen functions bind to QUENLITH_MDNS_1 and it runs"
