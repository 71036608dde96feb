// SPDX-License-Identifier: MIT
// The once-a-second rule of multicast, by record key: its boundaries, the
// probe's shorter interval, and the times of services that move down a slot
// when one before them is removed.
#include <gtest/gtest.h>

#include "base/core.h"
#include "records/rate_limit.h"

using namespace qmdns;

namespace {

constexpr std::uint64_t kT = 1'000'000;  // a time well after the clock's start
multicast_times times_;  // one link's

TEST(RateLimit, ARecordIsDueAgainAfterItsInterval) {
  lock_frame();
  lock_hold hold;
  const record_key key = service_key(5, service_record::srv);
  EXPECT_TRUE(multicast_due_locked(times_, key, kT, kMulticastIntervalMs));  // never multicast
  note_multicast_locked(times_, key, kT);
  struct row {
    std::uint64_t later;
    std::uint32_t interval;
    bool due;
  };
  const row rows[] = {
      {0, kMulticastIntervalMs, false},    {999, kMulticastIntervalMs, false}, {1000, kMulticastIntervalMs, true},
      {249, kProbeAnswerIntervalMs, false}, {250, kProbeAnswerIntervalMs, true},
  };
  for (const row& r : rows) EXPECT_EQ(multicast_due_locked(times_, key, kT + r.later, r.interval), r.due) << r.later;
  EXPECT_TRUE(multicast_due_locked(times_, kKeyHostA, kT, kMulticastIntervalMs)) << "each record has its own time";
  EXPECT_TRUE(multicast_due_locked(times_, key, kT - 1, kMulticastIntervalMs)) << "a clock set back";
  EXPECT_FALSE(multicast_due_locked(times_, kRecordKeys, kT, kMulticastIntervalMs));
}

TEST(RateLimit, AnAnnouncementCountsForEveryRecordItHolds) {
  lock_frame();
  lock_hold hold;
  note_multicast_all_locked(times_, 3, 2 * kT);
  for (record_key key : {kKeyHostA, kKeyHostAaaa, service_key(0, service_record::enumeration),
                         service_key(2, service_record::txt)})
    EXPECT_FALSE(multicast_due_locked(times_, key, 2 * kT + 500, kMulticastIntervalMs)) << key;
  EXPECT_TRUE(multicast_due_locked(times_, service_key(3, service_record::ptr), 2 * kT + 500, kMulticastIntervalMs));
}

TEST(RateLimit, TimesMoveDownWithTheServicesAfterARemovedOne) {
  lock_frame();
  lock_hold hold;
  const std::uint64_t t = 3 * kT;
  for (std::size_t i = 0; i < 3; ++i) note_multicast_locked(times_, service_key(i, service_record::ptr), t + i * 2000);
  erase_multicast_times_locked(times_, 0, 3);
  // Service 1 is now at 0 and service 2 at 1; the last slot is free.
  EXPECT_FALSE(multicast_due_locked(times_, service_key(0, service_record::ptr), t + 2000, kMulticastIntervalMs));
  EXPECT_TRUE(multicast_due_locked(times_, service_key(0, service_record::ptr), t + 3000, kMulticastIntervalMs));
  EXPECT_FALSE(multicast_due_locked(times_, service_key(1, service_record::ptr), t + 4500, kMulticastIntervalMs));
  EXPECT_TRUE(multicast_due_locked(times_, service_key(2, service_record::ptr), t + 4500, kMulticastIntervalMs));
}

}  // namespace
