// SPDX-License-Identifier: MIT
// The service table and the checks of what an application registers.
#include "responder/registry.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace qmdns {

namespace {

// The lowest slot number that no live entry holds.
int free_slot_locked(const registry& r) REQUIRES(g_lock) {
  std::array<bool, kMaxServices> taken{};
  for (int i = 0; i < r.count; ++i) taken[r.slot_of[i]] = true;
  // With live entries in slots 0, 1 and 3 the walk stops at 2. With every slot taken it would end
  // at kMaxServices, which is no slot, so the caller checks for a full table first.
  int slot = 0;
  while (slot < kMaxServices && taken[slot]) ++slot;
  return slot;
}

}  // namespace

std::span<const service_entry> live_services_locked(const registry& r) {
  // The clamp comes before the cast to size_t: a negative count would otherwise turn into a huge
  // length, and one above kMaxServices would run past the array.
  const int n = std::clamp(r.count, 0, kMaxServices);
  return {r.services, static_cast<std::size_t>(n)};
}

bool check_service_present(const char* type, const char* name) {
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

bool read_service_key(const char* type, const char* name, service_identity* key) {
  switch (parse_service_type(type, &key->type)) {
    case type_problem::none:
      // The name is written only once the type has parsed, so after a false return key->name holds
      // nothing to rely on.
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

int find_service_locked(const registry& r, const char* type, const char* name) {
  // Matching on asked rather than name lets the application still find a service that a conflict
  // has renamed.
  for (int i = 0; i < r.count; ++i)
    if (strcasecmp(r.services[i].type, type) == 0 && strcasecmp(r.services[i].asked, name) == 0) return i;
  return -1;
}

bool published_taken_locked(const registry& r, const service_entry& s, const char* name) {
  // The entry itself is skipped by address, so s has to be the element in the table; a copy of it
  // would find its own original and report the name as taken.
  for (const service_entry& other : live_services_locked(r))
    if (&other != &s && strcasecmp(other.type, s.type) == 0 && strcasecmp(other.name, name) == 0) return true;
  return false;
}

int append_service_locked(registry& r) {
  if (r.count >= kMaxServices) return -1;
  const int fresh = free_slot_locked(r);
  // From here the entry counts as live, yet apart from the fields set below it holds whatever an
  // erased entry left there. The caller has to fill it with write_service_locked before letting go
  // of the lock.
  const int index = r.count++;
  r.slot_of[index] = static_cast<std::int8_t>(fresh);
  service_entry& s = r.services[index];
  s.probing = false;
  s.rename_due = false;
  s.defended_ms = 0;
  return index;
}

void write_service_locked(service_entry& s, const service_identity& key, std::int32_t port, const char* txt_json,
                          bool fresh) {
  // A name the link made the entry take stays; one it holds as asked follows
  // the new text (a change of letter case, as before).
  const bool renamed = !fresh && strcasecmp(s.name, s.asked) != 0;
  // Kept outside the entry because fill_service_entry writes the entry with the asked name; a
  // renamed entry gets its published name back from this copy at the end.
  char published[kLabelText];
  copy_text(published, renamed ? s.name : key.name);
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
  if (renamed) rename_service_entry(s, published);
}

void erase_service_locked(registry& r, int index) {
  // Also takes the -1 that find_service_locked returns for an unknown service, and does nothing.
  if (index < 0 || index >= r.count) return;
  const int after = r.count - index - 1;
  if (after > 0) {
    // With 5 entries and index 1, the 3 entries at 2 to 4 move to 1 to 3. The ranges overlap,
    // hence memmove and not memcpy, and service_entry has to stay trivially copyable.
    std::memmove(&r.services[index], &r.services[index + 1], sizeof(service_entry) * after);
    // Moved in step with the entries, so each one keeps the slot number its application was given.
    std::memmove(&r.slot_of[index], &r.slot_of[index + 1], sizeof(std::int8_t) * after);
  }
  --r.count;
}

void clear_services_locked(registry& r) {
  // Only the count makes entries live; their old data stays in the array until it is overwritten.
  r.count = 0;
  r.slot_of = identity_slots();
}

bool type_shared_locked(const registry& r, int index) {
  // The index is not checked here, so it must be that of a live entry. The hash only sorts out
  // most mismatches cheaply; the text comparison decides, since two types can share a hash.
  const service_entry& s = r.services[index];
  for (int i = 0; i < r.count; ++i)
    if (i != index && r.services[i].type_fold_hash == s.type_fold_hash && strcasecmp(r.services[i].type, s.type) == 0)
      return true;
  return false;
}

}  // namespace qmdns
