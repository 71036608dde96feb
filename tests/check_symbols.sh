#!/usr/bin/env bash
# Fails unless the shared library exports exactly the seventeen mdns_ functions.
set -euo pipefail
lib=$1
expected="mdns_add_service mdns_browse_clear mdns_browse_results mdns_browse_start mdns_browse_stop
mdns_clear_services mdns_interfaces mdns_last_error mdns_set_addr mdns_set_addr6 mdns_set_hostname
mdns_set_interface mdns_start mdns_stats mdns_status mdns_stop mdns_version"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^QUENLITH_MDNS_1$' | sort)
want=$(echo $expected | tr ' ' '\n' | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from the seventeen mdns_ functions:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
echo "exactly the seventeen mdns_ functions are exported"
