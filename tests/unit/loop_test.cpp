// SPDX-License-Identifier: MIT
// The scheduler's table, driven by hand: loop_run_due is called with chosen
// times, so nothing here waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "loop/loop.h"

using namespace qmdns;

namespace {

scheduler g_loop;               // a scheduler of the test's own
std::vector<std::uint64_t> g_ran;  // owners, in the order their jobs ran

// Stands in for a real job by logging only its owner, so g_ran shows both which jobs ran and in
// what order.
void note(void*, std::uint64_t owner) { g_ran.push_back(owner); }

// Schedules a job of the test kind for owner again when it runs.
void reschedule_self(void*, std::uint64_t owner) {
  // Logs its own owner before adding the follow-up. The new job runs note, not this function, so
  // the chain ends after one step: owner 1 adds owner 101, due at 5000.
  g_ran.push_back(owner);
  loop_schedule(g_loop, job{job_kind::test, note, nullptr, owner + 100, 5000, 0, 0});
}

// With the defaults a job runs once: no repeats and no interval. Tests name just the fields they
// are about.
job test_job(std::uint64_t owner, std::uint64_t due, std::int32_t repeats = 0, std::uint32_t interval = 0,
             job_fn run = note) {
  return job{job_kind::test, run, nullptr, owner, due, repeats, interval};
}

// Jobs can only be cancelled by kind and owner, so this walks the owners 0 to 999. A test that
// leaves a job behind under a higher owner, or under a kind not named here, would pass it on to
// the next test.
void clear_table() {
  for (std::uint64_t owner = 0; owner < 1000; ++owner) loop_cancel(g_loop, job_kind::test, owner);
  loop_cancel(g_loop, job_kind::cache_prune, 0);
  loop_cancel(g_loop, job_kind::browse_repeat, 0);
}

// g_loop and g_ran outlive each test, so the table is emptied on both sides of a test and the log
// before it. Without that the counts and waits below would depend on test order.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_table();
    g_ran.clear();
  }
  void TearDown() override { clear_table(); }
};

}  // namespace

TEST_F(Scheduler, NothingDueMeansNoTimeoutAtAll) {
  // -1 stands for no job at all, which must stay distinct from 0, a job that is due now.
  EXPECT_EQ(loop_wait_ms(g_loop, 1000), -1);
  EXPECT_EQ(loop_run_due(g_loop, UINT64_MAX - 1), 0);
  ASSERT_TRUE(loop_schedule(g_loop, test_job(1, 1500)));
  struct row {
    std::uint64_t now;
    int wait;
  };
  // The wait is due minus now, 1500 - 1000 = 500. At 9000 the job is long overdue and the wait is
  // 0; an unsigned subtraction would wrap there.
  for (const row& r : {row{1000, 500}, row{1499, 1}, row{1500, 0}, row{9000, 0}}) {
    SCOPED_TRACE(r.now);
    EXPECT_EQ(loop_wait_ms(g_loop, r.now), r.wait);
  }
}

TEST_F(Scheduler, DueJobsRunOnceEachEarliestFirst) {
  for (auto [owner, due] : {std::pair<std::uint64_t, std::uint64_t>{3, 300}, {1, 100}, {4, 400}, {2, 200}})
    ASSERT_TRUE(loop_schedule(g_loop, test_job(owner, due)));
  EXPECT_EQ(loop_run_due(g_loop, 99), 0);
  // A job due exactly at now counts as due, so owners 1, 2 and 3 run although they were added as
  // 3, 1, 4, 2. Owner 4 stays, which is why the wait from 300 is 100.
  EXPECT_EQ(loop_run_due(g_loop, 300), 3);
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(loop_run_due(g_loop, 300), 0) << "a job that ran once is gone";
  EXPECT_EQ(loop_wait_ms(g_loop, 300), 100);
}

TEST_F(Scheduler, RepeatsKeepTheirIntervalAndEnd) {
  // Two repeats come on top of the first run: 1000, 1250 and 1500, three runs in all.
  ASSERT_TRUE(loop_schedule(g_loop, test_job(7, 1000, 2, 250)));
  std::uint64_t due = 0;
  const std::uint64_t expected_due[] = {1250, 1500};
  for (std::uint64_t at : expected_due) {
    loop_run_due(g_loop, at - 250);
    ASSERT_TRUE(loop_job_due(g_loop, job_kind::test, 7, &due));
    EXPECT_EQ(due, at);
  }
  loop_run_due(g_loop, 1500);
  // The due time may be passed as null when only the job's presence matters.
  EXPECT_FALSE(loop_job_due(g_loop, job_kind::test, 7, nullptr)) << "after its last repeat";
  EXPECT_EQ(g_ran.size(), 3u);

  // A loop held up for many intervals runs a job once, and the next run is
  // an interval after now, not a burst of missed ones.
  g_ran.clear();
  ASSERT_TRUE(loop_schedule(g_loop, test_job(8, 1000, kRepeatForever, 100)));
  EXPECT_EQ(loop_run_due(g_loop, 5000), 1);
  ASSERT_TRUE(loop_job_due(g_loop, job_kind::test, 8, &due));
  EXPECT_EQ(due, 5100u);
}

TEST_F(Scheduler, CancelGoesByKindAndOwner) {
  ASSERT_TRUE(loop_schedule(g_loop, test_job(1, 100)));
  ASSERT_TRUE(loop_schedule(g_loop, test_job(1, 200)));
  ASSERT_TRUE(loop_schedule(g_loop, test_job(2, 100)));
  // Shares owner 1 with the two jobs cancelled below but has another kind, so it must survive.
  ASSERT_TRUE(loop_schedule(g_loop, job{job_kind::browse_repeat, note, nullptr, 1, 100, 0, 0}));
  EXPECT_EQ(loop_cancel(g_loop, job_kind::test, 1), 2);
  EXPECT_EQ(loop_cancel(g_loop, job_kind::test, 1), 0);
  // Both remaining jobs are due at 100, and the one scheduled first is expected to run first.
  EXPECT_EQ(loop_run_due(g_loop, 1000), 2);
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(Scheduler, ScheduleByKeepsOneJobAtTheEarliestTime) {
  struct row {
    std::uint64_t asked, due;
  };
  // Asking for 7000 leaves the job at 5000, asking for 3000 pulls it forward, and asking for 3000
  // again changes nothing. The cancel count of 1 at the end shows that four calls made one job.
  for (const row& r : {row{5000, 5000}, row{7000, 5000}, row{3000, 3000}, row{3000, 3000}}) {
    SCOPED_TRACE(r.asked);
    ASSERT_TRUE(loop_schedule_by(g_loop, job_kind::test, 9, note, nullptr, r.asked));
    std::uint64_t due = 0;
    ASSERT_TRUE(loop_job_due(g_loop, job_kind::test, 9, &due));
    EXPECT_EQ(due, r.due);
  }
  EXPECT_EQ(loop_cancel(g_loop, job_kind::test, 9), 1);
}

TEST_F(Scheduler, AJobMaySchedule) {
  ASSERT_TRUE(loop_schedule(g_loop, test_job(1, 100, 0, 0, reschedule_self)));
  EXPECT_EQ(loop_run_due(g_loop, 100), 1) << "what a job adds waits for its own time";
  EXPECT_EQ(loop_run_due(g_loop, 5000), 1);
  EXPECT_EQ(g_ran, (std::vector<std::uint64_t>{1, 101}));
}

TEST_F(Scheduler, AFullTableRefusesAndBadJobsAreRefused) {
  EXPECT_FALSE(loop_schedule(g_loop, job{job_kind::none, note, nullptr, 0, 1, 0, 0}));
  EXPECT_FALSE(loop_schedule(g_loop, job{job_kind::test, nullptr, nullptr, 0, 1, 0, 0}));
  for (int i = 0; i < kMaxJobs; ++i) ASSERT_TRUE(loop_schedule(g_loop, test_job(static_cast<std::uint64_t>(i), 100)));
  EXPECT_FALSE(loop_schedule(g_loop, test_job(999, 100)));
  // Owner 999 has no job that could be moved, so this call needs a free slot too and is refused
  // like the plain one.
  EXPECT_FALSE(loop_schedule_by(g_loop, job_kind::test, 999, note, nullptr, 100));
  EXPECT_EQ(loop_run_due(g_loop, 100), kMaxJobs);
  EXPECT_TRUE(loop_schedule(g_loop, test_job(999, 100))) << "room again once they ran";
}

TEST(MonotonicClock, OffsetMovesItAndNothingElse) {
  const std::uint64_t a = mono_ms();
  g_mono_offset_ms.store(86400000);
  const std::uint64_t b = mono_ms();
  // The offset is global and must go back to 0, or later tests in the process would run a day
  // ahead. The upper bound allows a minute between the two readings.
  g_mono_offset_ms.store(0);
  EXPECT_GE(b - a, 86400000u);
  EXPECT_LT(b - a, 86400000u + 60000u);
  EXPECT_GE(mono_ms(), a);
}
