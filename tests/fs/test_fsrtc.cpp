// The clock device type: reads and writes of local time, conversions, the
// zone and daylight rule, control values and their names, the NTP form, the
// time kept from a monotonic clock, and the process's own clock device.
//
// Every test mounts the type on a path of its own with a fake driver; the
// process's clock device is only read, never set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/vtime.h"
#include "fs/fsrtc.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "tests/core/vthread_fixture.h"

namespace {

// Stands in for the clock hardware behind the driver; tests preset what the device reads and
// inspect what it wrote.
struct fake_clock {
  bool has_time = true;  // get answers
  vrtc_time time{};
  uint64_t ns = 0;       // the monotonic reading
  // Counts calls to fake_set, so a test can check whether a write or control value reached the
  // driver or was refused before it.
  int sets = 0;
  // The last value written; fake_set also copies it into time, so a later get reads it back.
  vrtc_time last_set{};
};

// Returning false when has_time is cleared makes the device answer from its own count on the
// monotonic clock, as TimeRunsOnTheMonotonicClockWithoutGet shows.
bool fake_get(void* u, vrtc_time* out) {
  auto* f = static_cast<fake_clock*>(u);
  if (!f->has_time) return false;
  *out = f->time;
  return true;
}
bool fake_set(void* u, const vrtc_time* t) {
  auto* f = static_cast<fake_clock*>(u);
  ++f->sets;
  f->last_set = f->time = *t;
  return true;
}
// Returns whatever the test last put in ns; the reading only moves when a test advances it by
// hand.
uint64_t fake_ns(void* u) { return static_cast<fake_clock*>(u)->ns; }

// A rule of the given type with every other field zero.
vrtc_dst rule_type(uint8_t type) {
  vrtc_dst d{};
  d.type = type;
  return d;
}

// Builds seconds since 1970 from a calendar date with a 1-based month, as written in the rows
// below; tm wants years from 1900 and 0-based months, so utc(2024, 3, 10, 7) passes tm_year 124
// and tm_mon 2.
uint32_t utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  vtime_tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return vtime_from_tm(&tm);
}

// A clock device mounted at a path of the test's own, with a handle on it.
class RtcTest : public ::testing::Test {
 protected:
  fake_clock fake;
  // The driver's user pointer is &fake, and fake is declared first so it exists when the driver is
  // built from it.
  vrtc_driver driver{fake_get, fake_set, fake_ns, &fake};
  vhandle mount = nullptr;
  vhandle file = nullptr;
  std::string path;

  void SetUp() override {
    // Each test mounts under its own name, so mounts left behind by one test cannot clash with the
    // next.
    path = std::string("/test_rtc/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Registers the built-in file system types, which the lookup of "fsrtc" depends on.
    ASSERT_EQ(vufs_builtin_types(), 0);
    vhandle type = vufs_find("fsrtc");
    ASSERT_NE(type, nullptr);
    ASSERT_EQ(vufs_mount_at(&mount, path.c_str(), type, &driver), 0);
    // Read, write and call access are all asked for, so one handle can serve every operation the
    // tests use.
    file = vufs_open(path.c_str(), VUFS_READ | VUFS_WRITE | VUFS_CALL, 0, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override {
    // The file is closed before the mount it lives on is released.
    if (file) vufs_close(file);
    if (mount) vobj_release(mount);
  }

  // Runs a control-value call; the code of a failure, else 0.
  verr_t get(uint32_t code, void* buf, uint32_t* len) { return vufs_getopt(file, code, buf, len) ? 0 : verr_get(); }
  // Turns the boolean result into the error code, or 0, so tests can compare the failure directly.
  verr_t set(uint32_t code, const void* buf, uint32_t* len) {
    return vufs_setopt(file, code, buf, len) ? 0 : verr_get();
  }
  void set_zone(int32_t z) {
    // The zone is a 4-byte signed number of seconds east of UTC; with 3600, a UTC reading of 1000
    // turns into a local 4600.
    uint32_t len = 4;
    ASSERT_EQ(set(VRTC_OPT_ZONE, &z, &len), 0);
  }
  void set_rule(const vrtc_dst& d) {
    // A daylight rule is 16 bytes on the wire, whatever the size of vrtc_dst.
    uint32_t len = 16;
    ASSERT_EQ(set(VRTC_OPT_DST, &d, &len), 0);
  }
  // In-place conversion by call: code 0 UTC to local, 1 local to UTC.
  uint32_t convert(uint32_t code, uint32_t x) {
    uint32_t len = 4;
    // Converts x in place: 4 bytes in, with a 4-byte buffer; a failure logs the error code and
    // returns x as it was.
    EXPECT_TRUE(vufs_call(file, code, &x, &len, 4, nullptr, nullptr)) << verr_get();
    return x;
  }
  vrtc_time read_time(uint32_t code) {
    // The 8-byte form is seconds followed by nanoseconds.
    uint32_t v[2] = {};
    uint32_t len = 8;
    EXPECT_EQ(get(code, v, &len), 0);
    return {v[0], v[1]};
  }
};

TEST_F(RtcTest, ReadAndWriteUseFourOrEightBytes) {
  run_on_vthread([&] {
    fake.time = {1000, 5};
    // Three bytes are too few for even the seconds, so the read is refused.
    uint32_t v[3] = {};
    uint32_t len = 3;
    EXPECT_FALSE(vufs_read(file, v, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    for (uint32_t asked : {4u, 7u, 8u, 12u}) {
      // The 0xEEEEEEEE words mark bytes the read must leave alone.
      uint32_t buf[3] = {0, 0xEEEEEEEE, 0xEEEEEEEE};
      len = asked;
      ASSERT_TRUE(vufs_read(file, buf, &len, nullptr, nullptr));
      // A length from 4 to 7 yields only the seconds; 8 or more yields seconds and nanoseconds,
      // and bytes past 8 are never filled, so 12 also returns 8.
      EXPECT_EQ(len, asked < 8 ? 4u : 8u);
      EXPECT_EQ(buf[0], 1000u);
      EXPECT_EQ(buf[1], asked < 8 ? 0xEEEEEEEEu : 5u);
      EXPECT_EQ(buf[2], 0xEEEEEEEEu);
    }

    len = 3;
    EXPECT_FALSE(vufs_write(file, v, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    const uint32_t secs_only[2] = {2000, 77};
    len = 4;
    // A 4-byte write sets the seconds and zeroes the nanoseconds; the 77 after them is ignored.
    ASSERT_TRUE(vufs_write(file, secs_only, &len, nullptr, nullptr));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(fake.last_set.sec, 2000u);
    EXPECT_EQ(fake.last_set.nsec, 0u);
    const uint32_t both[3] = {3000, 7, 9};
    len = 12;
    ASSERT_TRUE(vufs_write(file, both, &len, nullptr, nullptr));
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(fake.last_set.sec, 3000u);
    EXPECT_EQ(fake.last_set.nsec, 7u);
    // Nanoseconds must stay under one second, so 1000000000 is refused and the driver is never
    // called; that is why sets ends at 2.
    const uint32_t bad_ns[2] = {4000, 1000000000};
    len = 8;
    EXPECT_FALSE(vufs_write(file, bad_ns, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
    EXPECT_EQ(fake.sets, 2);
  });
}

TEST_F(RtcTest, ConversionsNeverGoBelowZero) {
  run_on_vthread([&] {
    // With zone 3600, local 1000 would be UTC -2600, so the result is clamped to 0.
    set_zone(3600);
    EXPECT_EQ(convert(1, 1000), 0u);     // local 1000 would be before 1970 in UTC
    EXPECT_EQ(convert(0, 1000), 4600u);
    EXPECT_EQ(convert(1, 4600), 1000u);
    // With zone -3600, UTC 1000 would be local -2600 and likewise becomes 0.
    set_zone(-3600);
    EXPECT_EQ(convert(0, 1000), 0u);
    EXPECT_EQ(convert(1, 1000), 4600u);

    uint32_t v[2] = {10000, 123};
    uint32_t len = 8;
    // An 8-byte conversion shifts only the seconds: 10000 - 3600 = 6400 under zone -3600.
    ASSERT_TRUE(vufs_call(file, 0, v, &len, 8, nullptr, nullptr));
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(v[0], 6400u);
    EXPECT_EQ(v[1], 123u);  // nanoseconds are carried over

    struct bad {
      uint32_t code, len, cap;
    };
    // Refused in turn: a length of 3, a length over the buffer's capacity, an unknown code 2, and
    // a length of 0.
    for (const bad& b : {bad{0, 3, 8}, bad{0, 8, 4}, bad{2, 4, 4}, bad{1, 0, 4}}) {
      len = b.len;
      EXPECT_FALSE(vufs_call(file, b.code, v, &len, b.cap, nullptr, nullptr)) << b.code << " " << b.len;
      EXPECT_EQ(verr_get(), VERR_INVAL);
    }
    len = 4;
    // A null buffer is refused even with a sound length and capacity.
    EXPECT_FALSE(vufs_call(file, 0, nullptr, &len, 4, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);
  });
}

TEST_F(RtcTest, DaylightRulesShiftTheRightInstants) {
  run_on_vthread([&] {
    struct row {
      vrtc_dst rule;
      int32_t zone;
      uint32_t utc;
      int32_t offset;      // local - utc expected
      bool back = true;    // false in the repeated hour after daylight time ends
    };
    // These rules carry only the type; setting them fills in that type's own months, days and
    // shift, as RuleTypesFillOrClearTheConfiguration shows.
    const vrtc_dst preset2 = rule_type(2), preset5 = rule_type(5), preset7 = rule_type(7);
    // A September 2024 "fifth Tuesday" has no day: the 24th is the last one.
    const vrtc_dst no_start{1, 8, 5, 2, 120, 9, 5, 0, 0, 180, 3600};
    // Same as no_start except the start weekday, so that rule has a day to start on.
    const vrtc_dst valid_start{1, 8, 5, 3, 120, 9, 5, 0, 0, 180, 3600};  // Wednesday the 25th
    // Example: under preset 5 at five hours west, 2024-03-10 07:00 UTC is 02:00 local standard
    // time, the start instant, so the offset moves from -18000 to -14400 there; 06:00 UTC on
    // November 3 is 01:00 standard, the first instant of the repeated hour.
    const row rows[] = {
        // Northern rule 5 (second Sunday of March .. first Sunday of November), five hours west.
        {preset5, -18000, utc(2024, 7, 15, 12), -14400},
        {preset5, -18000, utc(2024, 1, 15, 12), -18000},
        {preset5, -18000, utc(2024, 3, 10, 6, 59, 59), -18000},
        {preset5, -18000, utc(2024, 3, 10, 7), -14400},
        {preset5, -18000, utc(2024, 11, 3, 5, 59, 59), -14400},
        {preset5, -18000, utc(2024, 11, 3, 6), -18000, false},
        // Rule 2 (last Sundays of March and October), one hour east: both edges at 01:00 UTC.
        {preset2, 3600, utc(2024, 3, 31, 0, 59, 59), 3600},
        {preset2, 3600, utc(2024, 3, 31, 1), 7200},
        {preset2, 3600, utc(2024, 10, 27, 0, 59, 59), 7200},
        {preset2, 3600, utc(2024, 10, 27, 1), 3600, false},
        // Southern rule 7 (October .. April), ten hours east: across the year's turn.
        {preset7, 36000, utc(2024, 12, 15, 12), 39600},
        {preset7, 36000, utc(2025, 1, 15, 12), 39600},
        {preset7, 36000, utc(2024, 6, 15, 12), 36000},
        // Week 5 counts from day 25: no start day, so the start falls to the
        // shift value and the year's instants up to the end are in daylight.
        {no_start, 3600, utc(2024, 1, 15), 7200},
        {no_start, 3600, utc(2024, 12, 15), 3600},
        {valid_start, 3600, utc(2024, 1, 15), 3600},
        {valid_start, 3600, utc(2024, 10, 1), 7200},
        // Types 0 and 9 mean no daylight time.
        {rule_type(9), 3600, utc(2024, 7, 1), 3600},
        {rule_type(0), 3600, utc(2024, 7, 1), 3600},
    };
    // Every row sets both rule and zone, so nothing carries over from the row before.
    for (const row& r : rows) {
      set_rule(r.rule);
      set_zone(r.zone);
      const uint32_t local = convert(0, r.utc);
      // The unsigned difference is cast to signed so western offsets compare correctly: local -
      // utc wraps to 2^32 - 18000, which reads back as -18000.
      EXPECT_EQ(static_cast<int32_t>(local - r.utc), r.offset) << "type " << int(r.rule.type) << " at " << r.utc;
      // Inside the repeated hour the local reading is ambiguous, so those rows skip the round trip
      // back to UTC.
      if (r.back) {
        EXPECT_EQ(convert(1, local), r.utc) << "type " << int(r.rule.type) << " back from " << local;
      }
    }
  });
}

TEST_F(RtcTest, RuleTypesFillOrClearTheConfiguration) {
  run_on_vthread([&] {
    // Type 1 keeps the fields exactly as given.
    const vrtc_dst custom{1, 3, 2, 1, 90, 8, 4, 6, 0, 45, 1800};
    struct row {
      vrtc_dst in;
      vrtc_dst out;
    };
    // Preset types overwrite whatever fields were sent with their own values, and types 9 and 0
    // clear the whole rule to zero.
    const row rows[] = {
        {vrtc_dst{5, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, vrtc_dst{5, 2, 2, 0, 120, 10, 1, 0, 0, 120, 3600}},
        {rule_type(8), vrtc_dst{8, 8, 5, 0, 120, 3, 1, 0, 0, 180, 3600}},
        {vrtc_dst{9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, vrtc_dst{}},
        {vrtc_dst{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, vrtc_dst{}},
        {custom, custom},
    };
    for (const row& r : rows) {
      set_rule(r.in);
      vrtc_dst back{};
      // The buffer offers 20 bytes; the reply sets len to the 16 actually written.
      uint32_t len = 20;
      ASSERT_EQ(get(VRTC_OPT_DST, &back, &len), 0);
      EXPECT_EQ(len, 16u);
      EXPECT_EQ(std::memcmp(&back, &r.out, 16), 0) << "type " << int(r.in.type);
    }
    set_zone(-18000);
    int32_t zone = 0;
    uint32_t len = 4;
    ASSERT_EQ(get(VRTC_OPT_ZONE, &zone, &len), 0);
    EXPECT_EQ(zone, -18000);
  });
}

TEST_F(RtcTest, ControlValueNamesAndErrors) {
  run_on_vthread([&] {
    // Names are read at VUFS_OPT_NAME plus the index 0 to 4, in this order.
    const char* names[] = {"rtc time zone", "rtc dst config", "rtc last write time", "rtc gmt time", "rtc ntp time"};
    for (uint32_t k = 0; k < 5; ++k) {
      char buf[64] = {};
      uint32_t len = sizeof buf;
      ASSERT_EQ(get(VUFS_OPT_NAME + k, buf, &len), 0);
      EXPECT_EQ(std::string(buf, len), names[k]);
    }
    char cut[8] = {};
    uint32_t len = 3;
    // A 3-byte buffer cuts the name to its first three bytes and still succeeds.
    ASSERT_EQ(get(VUFS_OPT_NAME + 4, cut, &len), 0);
    EXPECT_EQ(std::string(cut, len), "rtc");

    struct row {
      bool is_set;
      uint32_t code, len;
      verr_t rc;
    };
    // Reads with too short a buffer give VERR_TOOSMALL, while sets with too short a value give
    // VERR_INVAL; names can be read but not set, and index 5 or bare code 5 is unknown either way.
    const row rows[] = {
        {false, VUFS_OPT_NAME + 5, 64, VERR_NOTFOUND}, {false, 5, 64, VERR_NOTFOUND},
        {false, VRTC_OPT_ZONE, 3, VERR_TOOSMALL},      {false, VRTC_OPT_DST, 15, VERR_TOOSMALL},
        {false, VRTC_OPT_LAST_WRITE, 3, VERR_TOOSMALL}, {false, VRTC_OPT_NTP, 3, VERR_TOOSMALL},
        {true, VUFS_OPT_NAME + 1, 64, VERR_NOTSUP},    {true, 5, 64, VERR_NOTFOUND},
        {true, VRTC_OPT_ZONE, 3, VERR_INVAL},          {true, VRTC_OPT_DST, 15, VERR_INVAL},
        {true, VRTC_OPT_GMT, 3, VERR_INVAL},
    };
    uint8_t buf[64] = {};
    for (const row& r : rows) {
      len = r.len;
      EXPECT_EQ(r.is_set ? set(r.code, buf, &len) : get(r.code, buf, &len), r.rc)
          << (r.is_set ? "set " : "get ") << std::hex << r.code << " len " << std::dec << r.len;
    }
    // None of the refused sets got as far as the driver.
    EXPECT_EQ(fake.sets, 0);
  });
}

TEST_F(RtcTest, NtpFormAndUtcTime) {
  run_on_vthread([&] {
    // Half a second, which in the NTP form is the fraction 0x80000000, half of 2^32.
    fake.time = {1000, 500000000};
    set_zone(7200);  // the zone does not touch UTC values
    const vrtc_time gmt = read_time(VRTC_OPT_GMT);
    EXPECT_EQ(gmt.sec, 1000u);
    EXPECT_EQ(gmt.nsec, 500000000u);
    const vrtc_time ntp = read_time(VRTC_OPT_NTP);
    // The NTP form counts seconds from its own epoch, VRTC_NTP_OFFSET seconds before the Unix one.
    EXPECT_EQ(ntp.sec, 1000u + VRTC_NTP_OFFSET);
    EXPECT_EQ(ntp.nsec, 0x80000000u);
    uint32_t sec_only = 0;
    uint32_t len = 4;
    // A 4-byte read of the NTP form returns only the seconds.
    ASSERT_EQ(get(VRTC_OPT_NTP, &sec_only, &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(sec_only, 1000u + VRTC_NTP_OFFSET);

    // A fraction of 0x40000000 is a quarter second, which comes back as 250000000 ns.
    const uint32_t in[2] = {VRTC_NTP_OFFSET + 5, 0x40000000};
    len = 8;
    ASSERT_EQ(set(VRTC_OPT_NTP, in, &len), 0);
    EXPECT_EQ(fake.last_set.sec, 5u);
    EXPECT_EQ(fake.last_set.nsec, 250000000u);
    // 1 / 2^32 of a second is about 0.23 ns, which truncates to 0.
    const uint32_t odd[2] = {VRTC_NTP_OFFSET, 1};  // rounds down to 0 ns
    len = 8;
    ASSERT_EQ(set(VRTC_OPT_NTP, odd, &len), 0);
    EXPECT_EQ(fake.last_set.sec, 0u);
    EXPECT_EQ(fake.last_set.nsec, 0u);

    const uint32_t g[2] = {123456, 789};
    len = 8;
    ASSERT_EQ(set(VRTC_OPT_GMT, g, &len), 0);
    EXPECT_EQ(fake.last_set.sec, 123456u);
    EXPECT_EQ(fake.last_set.nsec, 789u);
    // After a GMT set, both forms read the same instant, so their seconds differ by exactly the
    // epoch offset.
    EXPECT_EQ(read_time(VRTC_OPT_NTP).sec - read_time(VRTC_OPT_GMT).sec, VRTC_NTP_OFFSET);
  });
}

TEST_F(RtcTest, LastWriteTimeIsKeptWithoutSettingTheClock) {
  run_on_vthread([&] {
    // The last-write value is given and returned in local time but stored as UTC: local 5000 at
    // zone 3600 is kept as 1400.
    set_zone(3600);
    const uint32_t local[2] = {5000, 9};
    uint32_t len = 8;
    ASSERT_EQ(set(VRTC_OPT_LAST_WRITE, local, &len), 0);
    EXPECT_EQ(fake.sets, 0);
    const vrtc_time back = read_time(VRTC_OPT_LAST_WRITE);
    EXPECT_EQ(back.sec, 5000u);
    EXPECT_EQ(back.nsec, 9u);
    set_zone(0);
    EXPECT_EQ(read_time(VRTC_OPT_LAST_WRITE).sec, 1400u);  // stored in UTC

    const uint32_t zero[2] = {0, 0};
    set_zone(-3600);
    // Zero is exempt from conversion, so at zone -3600 it is stored as 0 rather than 3600.
    ASSERT_EQ(set(VRTC_OPT_LAST_WRITE, zero, &len), 0);  // zero stays zero, not 3600
    set_zone(0);
    EXPECT_EQ(read_time(VRTC_OPT_LAST_WRITE).sec, 0u);

    const uint32_t written[1] = {8000};
    len = 4;
    // A plain write to the file records its time as the last write as well; with zone 0, the 8000
    // comes back unchanged.
    ASSERT_TRUE(vufs_write(file, written, &len, nullptr, nullptr));
    EXPECT_EQ(read_time(VRTC_OPT_LAST_WRITE).sec, 8000u);
  });
}

TEST_F(RtcTest, TimeRunsOnTheMonotonicClockWithoutGet) {
  run_on_vthread([&] {
    // Without a get, the device keeps time from the GMT value set and the monotonic nanoseconds
    // elapsed since then.
    fake.has_time = false;
    const uint32_t start[2] = {100, 900000000};
    uint32_t len = 8;
    ASSERT_EQ(set(VRTC_OPT_GMT, start, &len), 0);
    // 100.9 s + 1.3 s = 102.2 s, so the nanoseconds carry into the seconds.
    fake.ns += 1300000000;  // 1.3 s later
    vrtc_time t = read_time(VRTC_OPT_GMT);
    EXPECT_EQ(t.sec, 102u);
    EXPECT_EQ(t.nsec, 200000000u);
    // 102.2 s + 0.8 s is exactly 103 s.
    fake.ns += 800000000;
    t = read_time(VRTC_OPT_GMT);
    EXPECT_EQ(t.sec, 103u);
    EXPECT_EQ(t.nsec, 0u);

    // A driver that can neither tell nor count the time.
    ASSERT_EQ(vrtc_set_driver(file, vrtc_driver{fake_get, fake_set, nullptr, &fake}), 0);
    len = 8;
    uint32_t v[2];
    EXPECT_EQ(get(VRTC_OPT_GMT, v, &len), VERR_NOHANDLER);
    len = 8;
    EXPECT_FALSE(vufs_read(file, v, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_NOHANDLER);
    // Once get answers again, its value is used directly.
    fake.has_time = true;
    fake.time = {42, 0};
    EXPECT_EQ(read_time(VRTC_OPT_GMT).sec, 42u);
  });
}

TEST_F(RtcTest, MountNeedsADriverAndServesOnlyItsRoot) {
  run_on_vthread([&] {
    vhandle type = vufs_find("fsrtc");
    ASSERT_NE(type, nullptr);
    vrtc_driver empty{nullptr, nullptr, nullptr, nullptr};
    vhandle m = nullptr;
    // A driver with every slot null is refused, and so is a missing driver.
    EXPECT_EQ(vufs_mount_at(&m, "/test_rtc/empty", type, &empty), VERR_INVAL);
    EXPECT_EQ(vufs_mount_at(&m, "/test_rtc/none", type, nullptr), VERR_INVAL);
    // The handle from vufs_find is released here; the fixture's own mount is unaffected.
    vobj_release(type);

    vufs_attr a{};
    ASSERT_TRUE(vufs_stat(path.c_str(), &a));
    EXPECT_EQ(a.flags, 0x9000000u);
    EXPECT_EQ(a.size, 0u);
    // The device serves only its mount root; any path below it is refused.
    EXPECT_FALSE(vufs_stat((path + "/x").c_str(), &a));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
    EXPECT_EQ(vufs_open((path + "/x").c_str(), VUFS_READ, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(verr_get(), VERR_NOTSUP);

    // Replacing the driver needs a handle on a clock device.
    vhandle listing = vufs_open("/", VUFS_READ, 0, nullptr, nullptr);
    ASSERT_NE(listing, nullptr);
    // A directory listing handle is not a clock device, so the driver cannot be replaced through
    // it.
    EXPECT_EQ(vrtc_set_driver(listing, driver), VERR_INVAL);
    vufs_close(listing);
  });
}

TEST_F(RtcTest, ConcurrentUseIsSerialised) {
  // Reads answer from the monotonic count, so they do not depend on the fake's time value while
  // thread 0 keeps changing the zone.
  fake.has_time = false;
  std::vector<std::unique_ptr<framework_thread>> threads;
  for (int i = 0; i < 4; ++i) {
    // These run on plain framework threads rather than inside run_on_vthread; thread 0 sets zones
    // while the other three read the time on the same handle.
    threads.push_back(std::make_unique<framework_thread>([this, i] {
      for (int n = 0; n < 300; ++n) {
        uint32_t v[2];
        uint32_t len = 8;
        if (i == 0) {
          int32_t zone = n;
          len = 4;
          EXPECT_TRUE(vufs_setopt(file, VRTC_OPT_ZONE, &zone, &len));
        } else {
          EXPECT_TRUE(vufs_read(file, v, &len, nullptr, nullptr));
        }
      }
    }));
  }
  // Destroys every thread before TearDown closes the shared file.
  threads.clear();
}

TEST(RtcDevice, ProcessClockCountsAndFeedsTheCalendar) {
  run_on_vthread([] {
    vhandle root = vufs_open("/", VUFS_READ, 0, nullptr, nullptr);  // makes the built-in devices
    ASSERT_NE(root, nullptr);
    vufs_close(root);
    // The process's own clock device, read here and never set.
    vhandle clock = vrtc_handle();
    ASSERT_NE(clock, nullptr);
    vufs_attr a{};
    ASSERT_TRUE(vufs_stat("/sys/dev/rtc0", &a));
    EXPECT_EQ(a.flags, 0x9000000u);
    // The handle must be an instance of the same clock type the fixture mounts.
    EXPECT_TRUE(vufs_is_type(clock, "fsrtc"));

    auto gmt_ns = [&] {
      uint32_t v[2] = {};
      uint32_t len = 8;
      EXPECT_TRUE(vufs_getopt(clock, VRTC_OPT_GMT, v, &len));
      return uint64_t{v[0]} * 1000000000u + v[1];
    };
    const uint64_t t0 = gmt_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t t1 = gmt_ns();
    // 200 ms of sleep must show as at least 150 ms of clock time, leaving room for timer slack;
    // the 5 s limit catches a clock running wildly fast.
    EXPECT_GE(t1 - t0, 150000000u);
    EXPECT_LT(t1 - t0, 5000000000u);

    uint32_t sec = 0;
    uint32_t len = 4;
    ASSERT_TRUE(vufs_getopt(clock, VRTC_OPT_GMT, &sec, &len));
    // The calendar is read after the clock, so it may be equal or one second ahead where a second
    // boundary falls between the two reads.
    const uint32_t calendar = vtime_to_tm(nullptr, nullptr);
    EXPECT_GE(calendar, sec);
    EXPECT_LE(calendar, sec + 1);
  });
}

}  // namespace
