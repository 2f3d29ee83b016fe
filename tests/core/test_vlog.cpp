// Log lines: drop rules, the fixed 200-byte layout, the cut with "...", the
// module and level fields, the time stamp, and the fixed pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vlog.h"
#include "core/vtime.h"
#include "fs/fsrtc.h"
#include "fs/vufs.h"

namespace {

// A sink for the duration of one test.
class VlogTest : public ::testing::Test {
 protected:
  // The sink's pool holds 8 lines; PoolRunsDryAndRefills expects exactly this number.
  void SetUp() override { ASSERT_EQ(vlog_sink_install(8), 0); }
  // Removing the sink matters because Vlog.NothingWithoutASinkAndOneSinkAtATime expects no sink to
  // be present, and a second install answers VERR_BUSY.
  void TearDown() override { vlog_sink_remove(); }

  // Takes lines until vlog_sink_take reports none, which empties the sink so later checks see only
  // new lines.
  std::vector<vlog_line> take_all() {
    std::vector<vlog_line> out;
    vlog_line l;
    while (vlog_sink_take(&l)) out.push_back(l);
    return out;
  }
};

// Builds the string from length rather than a terminator, so the trailing \r\n is kept exactly.
std::string text_of(const vlog_line& l) { return std::string(l.text, l.length); }

// True when text has the time stamp's shape: "YYYY-MM-DD hh:mm:ss.uuuuuu".
bool is_stamp(const std::string& text) {
  // Each 'd' stands for one decimal digit and every other character must match exactly, which
  // checks the 26-character stamp position by position.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  return true;
}

// Level 7, module 128, module 150 and a null format are all dropped, while module 127 at level 6
// is kept.
TEST_F(VlogTest, DropsBadModuleLevelAndFormat) {
  vlog_print(0, 0, 7, "level seven");
  vlog_print(128, 0, 1, "module 128");
  vlog_print(150, 0, 1, "module 150 has bit 0x80 too");
  vlog_print(0, 0, 1, nullptr);
  EXPECT_TRUE(take_all().empty());
  vlog_print(127, 0, 6, "kept");
  EXPECT_EQ(take_all().size(), 1u);
}

TEST_F(VlogTest, LayoutOfModuleAndLevelFields) {
  struct row {
    uint8_t module;
    uint8_t level;
    const char* field;  // bytes 26..31
  };
  // Modules above 99 print as 99 (127 gives " 99 V "), and levels 0 to 6 map to the letters N, F,
  // E, W, I, V, D.
  const row rows[] = {
      {0, 0, " 00 N "}, {5, 1, " 05 F "}, {42, 2, " 42 E "}, {98, 3, " 98 W "},
      {99, 4, " 99 I "}, {127, 5, " 99 V "}, {5, 6, " 05 D "},
  };
  for (const row& r : rows) {
    vlog_print(r.module, 3, r.level, "msg %d", 7);
    auto lines = take_all();
    ASSERT_EQ(lines.size(), 1u) << int(r.module);
    const std::string t = text_of(lines[0]);
    // A line has 34 fixed bytes: 26 for the stamp, 6 for the module and level field and 2 for
    // \r\n; "msg 7" adds 5, giving 39.
    EXPECT_EQ(lines[0].length, 5u + 34u);
    EXPECT_EQ(lines[0].flag, 3);
    EXPECT_EQ(lines[0].level, r.level);
    EXPECT_TRUE(is_stamp(t.substr(0, 26))) << t;
    EXPECT_EQ(t.substr(26), std::string(r.field) + "msg 7\r\n");
  }
}

TEST_F(VlogTest, LongTextIsCutWithDots) {
  struct row {
    size_t n;          // characters of the message
    size_t kept;       // characters of it kept before any "..."
    bool dots;
  };
  // With 34 fixed bytes in a 200-byte line, up to 166 message characters fit whole. A longer
  // message keeps 163 characters and "..." fills the last 3, so 400 characters give 163 + 3 + 34 =
  // 200.
  const row rows[] = {{165, 165, false}, {166, 166, false}, {167, 163, true}, {200, 163, true}, {400, 163, true}};
  for (const row& r : rows) {
    std::string msg;
    // Letters cycle from a to z, so a cut at the wrong place shows up in the compared text.
    for (size_t i = 0; i < r.n; ++i) msg += static_cast<char>('a' + i % 26);
    vlog_print(1, 0, 2, "%s", msg.c_str());
    auto lines = take_all();
    ASSERT_EQ(lines.size(), 1u) << r.n;
    const std::string t = text_of(lines[0]);
    const size_t n = r.dots ? 166 : r.n;
    EXPECT_EQ(lines[0].length, n + 34) << r.n;
    EXPECT_LE(lines[0].length, VLOG_LINE_MAX);
    EXPECT_EQ(t.substr(32), msg.substr(0, r.kept) + (r.dots ? "..." : "") + "\r\n") << r.n;
  }
}

TEST_F(VlogTest, PoolRunsDryAndRefills) {
  // Ten lines go into an 8-line pool with nothing taken in between: the first 8 are kept in order
  // and the last two are dropped.
  for (int i = 0; i < 10; ++i) vlog_print(0, 0, 1, "line %d", i);
  auto lines = take_all();
  ASSERT_EQ(lines.size(), 8u);  // the pool holds 8; the rest were dropped
  for (int i = 0; i < 8; ++i) EXPECT_EQ(text_of(lines[i]).substr(32), "line " + std::to_string(i) + "\r\n");
  // Taking the lines frees their slots, so a new line is accepted again.
  vlog_print(0, 0, 1, "again");
  EXPECT_EQ(take_all().size(), 1u);
}

TEST_F(VlogTest, StampIsTheClockDevicesLocalTime) {
  // Any path operation creates the clock device.
  vhandle root = vufs_open("/", VUFS_READ, 0, nullptr, nullptr);
  ASSERT_NE(root, nullptr);
  vufs_close(root);
  vhandle clock = vrtc_handle();
  ASSERT_NE(clock, nullptr);
  // The first word read from the clock device is compared with vtime_from_tm's result, so both
  // must count local time in the same units.
  auto local_now = [&] {
    uint32_t v[2] = {};
    uint32_t len = sizeof v;
    EXPECT_TRUE(vufs_read(clock, v, &len, nullptr, nullptr));
    return v[0];
  };
  const uint32_t before = local_now();
  vlog_print(0, 0, 1, "stamp");
  const uint32_t after = local_now();
  auto lines = take_all();
  ASSERT_EQ(lines.size(), 1u);
  const std::string t = text_of(lines[0]);
  vtime_tm tm{};
  // Parses the stamp's fixed positions back into a calendar time. Microseconds are ignored, so the
  // seconds value must lie between the readings taken before and after the print.
  tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(t.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(t.substr(8, 2));
  tm.tm_hour = std::stoi(t.substr(11, 2));
  tm.tm_min = std::stoi(t.substr(14, 2));
  tm.tm_sec = std::stoi(t.substr(17, 2));
  const uint32_t stamped = vtime_from_tm(&tm);
  EXPECT_GE(stamped, before) << t;
  EXPECT_LE(stamped, after) << t;
}

TEST(Vlog, NothingWithoutASinkAndOneSinkAtATime) {
  vlog_print(0, 0, 1, "nowhere");
  vlog_line l;
  // Without a sink, a printed line is not kept anywhere for later.
  EXPECT_FALSE(vlog_sink_take(&l));
  ASSERT_EQ(vlog_sink_install(1), 0);
  EXPECT_EQ(vlog_sink_install(1), VERR_BUSY);
  EXPECT_FALSE(vlog_sink_take(&l));  // the earlier line went nowhere
  vlog_sink_remove();
}

}  // namespace
