// SPDX-License-Identifier: MIT
// The capacities the application chooses before the context starts, and the
// one allocation they are taken in: the browse cache with its indexes and
// report room, the event queue and the querier's question table. Nothing
// else on the datagram path ever asks the heap for memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/context.h"

namespace qmdns {

inline constexpr capacities kDefaultCapacities{kMaxBrowse, kMaxBrowse, kMaxEvents, kMaxQuestions};
// The largest capacities taken: a cache of kMaxRecordsCapacity rows is some
// 150 MB once full.
inline constexpr std::int32_t kMinCapacity = 16;
inline constexpr std::int32_t kMaxRecordsCapacity = 65536;
inline constexpr std::int32_t kMaxEventsCapacity = 65536;
inline constexpr std::int32_t kMaxNamesCapacity = 4 * kMaxRecordsCapacity;

// The bytes the one allocation takes for these capacities.
std::size_t storage_bytes(const capacities& want);
// Takes the storage for want in one allocation and wires every part to it;
// what the parts held is forgotten, the former allocation let go. False,
// with the message stored and the former storage kept, when the allocation
// fails. The caller holds g_lock with nothing running (or is the context's
// constructor, before anything can run).
bool context_storage_take_locked(context& c, const capacities& want) REQUIRES(g_lock);

}  // namespace qmdns
