// The DNS-SD service table: registration (new or rewritten in place), the
// withdrawal of one service, and of every service at once.
//
// g_services stays dense (the first g_service_count entries are live), so
// every reader walks it as a plain array; the slot number an application was
// given lives beside it in g_slot_of and survives the removal of others.
#include <strings.h>

#include <array>
#include <cstring>

#include "wire/codec.h"
#include "base/core.h"
#include "mdns.h"
#include "wire/names.h"
#include "responder/probe.h"
#include "records/records.h"
#include "responder/bursts.h"
#include "records/rate_limit.h"
#include "wide/wide_link.h"

namespace qmdns {

namespace {

// Slot number of the entry at each position of g_services. The identity at
// first, so entries written straight into the table have the slot of their
// position.
constexpr auto identity_slots() {
  std::array<std::int8_t, kMaxServices> slots{};
  for (int i = 0; i < kMaxServices; ++i) slots[i] = static_cast<std::int8_t>(i);
  return slots;
}
std::array<std::int8_t, kMaxServices> g_slot_of = identity_slots();

// The lowest slot number that no live entry holds.
int free_slot_locked() REQUIRES(g_lock) {
  std::array<bool, kMaxServices> taken{};
  for (int i = 0; i < g_service_count; ++i) taken[g_slot_of[i]] = true;
  int slot = 0;
  while (slot < kMaxServices && taken[slot]) ++slot;
  return slot;
}

// Closes the gap at position index, keeping the others in their order (the
// order in which they are announced).
void erase_service_locked(int index) REQUIRES(g_lock) {
  const int after = g_service_count - index - 1;
  if (after > 0) {
    std::memmove(&g_services[index], &g_services[index + 1], sizeof(service_entry) * after);
    std::memmove(&g_slot_of[index], &g_slot_of[index + 1], sizeof(std::int8_t) * after);
  }
  erase_multicast_times_locked(index, g_service_count);
  --g_service_count;
}

// True when a live entry other than the one at index has the same type, so the
// enumeration PTR of that type must stay (RFC 6763, section 9).
bool type_shared_locked(int index) REQUIRES(g_lock) {
  const service_entry& s = g_services[index];
  for (int i = 0; i < g_service_count; ++i)
    if (i != index && g_services[i].type_fold_hash == s.type_fold_hash && strcasecmp(g_services[i].type, s.type) == 0)
      return true;
  return false;
}

// A service as the caller names it: the type without its subtypes and the
// instance name cut to one label. The cut form is the identity, so the same
// long name given again finds the same entry.
struct service_identity {
  service_type type;
  char name[kLabelText];
};

// The emptiness checks mdns_add_service and mdns_remove_service share; false
// with the message stored.
bool check_present(const char* type, const char* name) {
  if (type == nullptr || type[0] == '\0') {
    store_error("Service type cannot be empty (e.g. '_http._tcp')");
    return false;
  }
  if (name == nullptr || name[0] == '\0') {
    store_error("Service instance name cannot be empty");
    return false;
  }
  return true;
}

// The form of the type (RFC 6763, 7 and 7.1; RFC 6335, 5.1); false with the
// message stored.
bool read_key(const char* type, const char* name, service_identity* key) {
  switch (parse_service_type(type, &key->type)) {
    case type_problem::none:
      copy_label(key->name, name);
      return true;
    case type_problem::form:
      store_errorf("Invalid service type '%.63s': must be '_name._tcp' or '_name._udp' (e.g. '_http._tcp')", type);
      return false;
    case type_problem::service_name:
      store_errorf("Invalid service type '%.63s': the name must be 1 to 15 letters, digits or hyphens, with a letter, "
                   "and no hyphen at either end or twice in a row", type);
      return false;
    case type_problem::subtype:
      store_errorf("Invalid subtype in '%.63s': each must be 1 to 63 bytes without a dot", type);
      return false;
    case type_problem::too_many_subtypes:
      store_errorf("Invalid service type '%.63s': at most %d subtypes per service", type, kMaxSubtypes);
      return false;
  }
  return false;
}

// Index of the live entry with this type and name (ASCII case-insensitive,
// against the stored texts), or -1.
int find_service_locked(const char* type, const char* name) REQUIRES(g_lock) {
  for (int i = 0; i < g_service_count; ++i)
    if (strcasecmp(g_services[i].type, type) == 0 && strcasecmp(g_services[i].name, name) == 0) return i;
  return -1;
}

void write_service_locked(service_entry& s, const service_identity& key, std::int32_t port, const char* txt_json)
    REQUIRES(g_lock) {
  if (txt_json == nullptr || txt_json[0] == '\0') {
    // No bytes: the entry gets the empty TXT record, one zero byte.
    fill_service_entry(s, key.type.type, key.name, port, "{}", {});
  } else {
    // The wire form comes from the caller's whole text, not the cut copy.
    std::uint8_t wire[kTxtBytes];
    std::uint64_t len = 0;
    parse_txt_json(txt_json, wire, &len);
    fill_service_entry(s, key.type.type, key.name, port, txt_json, std::span(wire, len));
  }
  set_service_subtypes(s, key.type);
}

}  // namespace

}  // namespace qmdns

using namespace qmdns;

extern "C" int32_t mdns_add_service(const char* type, const char* name, int32_t port, const char* txt_json) {
  lock_frame();
  if (!check_present(type, name)) return -1;
  if (port < 1 || port > 65535) {
    store_error("Port must be between 1 and 65535");
    return -1;
  }
  service_identity key;
  if (!read_key(type, name, &key)) return -1;
  int slot;
  bool fresh_entry = false;
  {
    lock_hold hold;
    int index = find_service_locked(key.type.type, key.name);
    if (index < 0) {
      fresh_entry = true;
      if (g_service_count >= kMaxServices) {
        store_error_locked("Maximum service count reached");
        return -1;
      }
      const int fresh = free_slot_locked();
      index = g_service_count++;
      g_slot_of[index] = static_cast<std::int8_t>(fresh);
      g_services[index].probing = false;
      g_services[index].rename_due = false;
      g_services[index].defended_ms = 0;
    }
    write_service_locked(g_services[index], key, port, txt_json);
    slot = g_slot_of[index];
    // A new instance name is probed before it is announced (RFC 6762, 8.1).
    if (fresh_entry) probe_service_locked(index);
  }
  // A rewritten entry needs no goodbye: its SRV and TXT records carry the
  // cache-flush bit, so the announcement replaces them (RFC 6762, 10.2).
  if (!fresh_entry && g_running.load() != 0 && g_sock.load() >= 0) announce_change();
  wide_link_changed();
  return slot;
}

extern "C" int32_t mdns_remove_service(const char* type, const char* name) {
  lock_frame();
  service_identity key;
  if (!check_present(type, name) || !read_key(type, name, &key)) return -1;
  packet_buffer pb;
  std::uint64_t len = 0;
  {
    lock_hold hold;
    const int index = find_service_locked(key.type.type, key.name);
    if (index < 0) {
      store_errorf_locked("No service '%s' of type '%s' is registered", name, type);
      return -1;
    }
    // Goodbyes for this service's records alone: the others stay as they are
    // on the link, neither withdrawn nor announced again.
    if (g_running.load() != 0 && g_sock.load() >= 0)
      len = build_service_packet(&pb, host_identity_locked(), g_services[index], !type_shared_locked(index),
                                 record_ttls{0, 0, 0, 0, 0});
    erase_service_locked(index);
  }
  if (len != 0 && g_sock.load() >= 0) send_bursts(pb.data, static_cast<int>(len), 2, 250);
  wide_link_changed();
  return 0;
}

extern "C" int32_t mdns_clear_services(void) {
  lock_frame();
  goodbye_set bye;
  {
    lock_hold hold;
    // Built in the same critical section that empties the table, so no
    // registration can slip in between the goodbye and the reset.
    if (g_running.load() != 0 && g_sock.load() >= 0 && g_service_count > 0)
      bye.build_locked(host_identity_locked(), live_services_locked(), false);
    g_service_count = 0;
    g_slot_of = identity_slots();
  }
  bye.send();
  wide_link_changed();
  return 0;
}
