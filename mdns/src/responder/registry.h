// SPDX-License-Identifier: MIT
// The DNS-SD service table: registration (new or rewritten in place), the
// withdrawal of one service, and of every service at once.
//
// The table stays dense (the first count entries are live), so every reader
// walks it as a plain array; the slot number an application was given lives
// beside it in slot_of and survives the removal of others.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/core.h"
#include "records/records.h"
#include "wire/names.h"

namespace qmdns {

// Slot number of the entry at each position. The identity at first, so
// entries written straight into the table have the slot of their position.
constexpr std::array<std::int8_t, kMaxServices> identity_slots() {
  std::array<std::int8_t, kMaxServices> slots{};
  for (int i = 0; i < kMaxServices; ++i) slots[i] = static_cast<std::int8_t>(i);
  return slots;
}

struct registry {
  service_entry services[kMaxServices] GUARDED_BY(g_lock) = {};
  std::int32_t count GUARDED_BY(g_lock) = 0;
  std::array<std::int8_t, kMaxServices> slot_of GUARDED_BY(g_lock) = identity_slots();
};

// The live entries (the first count, within 0..64). g_lock held, as long as
// the span is read.
std::span<const service_entry> live_services_locked(const registry& r) REQUIRES(g_lock);

// A service as the caller names it: the type without its subtypes and the
// instance name cut to one label. The cut form is the identity, so the same
// long name given again finds the same entry.
struct service_identity {
  service_type type;
  char name[kLabelText];
};
// The emptiness checks of adding and removing a service; false with the
// message stored.
bool check_service_present(const char* type, const char* name);
// The form of the type (RFC 6763, 7 and 7.1; RFC 6335, 5.1); false with the
// message stored.
bool read_service_key(const char* type, const char* name, service_identity* key);

// Index of the live entry with this type and name asked for (ASCII
// case-insensitive, against the stored texts), or -1: the application's key,
// whatever name the link made the service take.
int find_service_locked(const registry& r, const char* type, const char* name) REQUIRES(g_lock);
// Whether a live entry other than s, of the same type, publishes name.
bool published_taken_locked(const registry& r, const service_entry& s, const char* name) REQUIRES(g_lock);
// A new entry at the end, with the lowest free slot number, not probing;
// -1 when the table is full.
int append_service_locked(registry& r) REQUIRES(g_lock);
// Writes an entry's data (type, name, port, TXT from the JSON text, subtypes).
// A rewrite (fresh false) of an entry that the link renamed keeps the name it
// publishes, with no new probe.
void write_service_locked(service_entry& s, const service_identity& key, std::int32_t port, const char* txt_json,
                          bool fresh) REQUIRES(g_lock);
// Closes the gap at position index, keeping the others in their order (the
// order in which they are announced; the caller moves their multicast times
// with them).
void erase_service_locked(registry& r, int index) REQUIRES(g_lock);
// Empties the table.
void clear_services_locked(registry& r) REQUIRES(g_lock);
// True when a live entry other than the one at index has the same type, so the
// enumeration PTR of that type must stay (RFC 6763, section 9).
bool type_shared_locked(const registry& r, int index) REQUIRES(g_lock);

}  // namespace qmdns
