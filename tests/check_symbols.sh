#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless the shared library exports exactly the seventeen functions of
# 1.4 in the version node QUENLITH_MDNS_1, the additions of 1.5 in
# QUENLITH_MDNS_1.5 and that of 1.6 in QUENLITH_MDNS_1.6, and keeps the
# SONAME libquenlith-mdns.so.1.
set -euo pipefail
lib=$1
v1="mdns_add_service mdns_browse_clear mdns_browse_results mdns_browse_start mdns_browse_stop
mdns_clear_services mdns_interfaces mdns_last_error mdns_set_addr mdns_set_addr6 mdns_set_hostname
mdns_set_interface mdns_start mdns_stats mdns_status mdns_stop mdns_version"
v15="mdns_browse_results_copy mdns_event_fd mdns_events mdns_events_copy mdns_interfaces_copy mdns_query
mdns_remove_service mdns_resolved_services mdns_resolved_services_copy mdns_set_wide_area
mdns_set_wide_area_browse_domain mdns_set_wide_area_key_file mdns_stats_copy"
v16="mdns_set_capacity mdns_set_interfaces"
want=$( (for s in $v1; do echo "$s@@QUENLITH_MDNS_1"; done; for s in $v15; do echo "$s@@QUENLITH_MDNS_1.5"; done
         for s in $v16; do echo "$s@@QUENLITH_MDNS_1.6"; done) | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^QUENLITH_MDNS_1\(\.[56]\)\?$' | sort)
if [ "$actual" != "$want" ]; then
  echo "exported symbols differ from the seventeen of QUENLITH_MDNS_1 and the additions of QUENLITH_MDNS_1.5 and 1.6:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
readelf -d "$lib" | grep -q 'SONAME.*\[libquenlith-mdns\.so\.1\]' || { echo "SONAME is not libquenlith-mdns.so.1"; exit 1; }
echo "the seventeen functions of 1.4, the thirteen of 1.5 and the one of 1.6 are exported, each in its version node"
