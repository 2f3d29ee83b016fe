// Case-insensitive names: the generated simple upper-case table (runs of one
// and of two steps, characters outside every run) and look-ups on FAT and
// exFAT volumes that match names differing in case anywhere in the Basic
// Multilingual Plane, and only in case.
#include "storage/fat/fat_internal.h"
#include "tests/storage/fat_fixture.h"

using namespace fattest;

namespace {

TEST(FatCase, UpperCaseTable) {
  const std::pair<char16_t, char16_t> cases[] = {
      {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'1', u'1'}, {u'{', u'{'},
      {u'ß', u'ß'},              // no one-character upper case
      {u'ÿ', u'Ÿ'}, {u'ı', u'I'}, {u'ſ', u'S'},
      {u'ā', u'Ā'}, {u'Ā', u'Ā'}, {u'į', u'Į'},  // a run of alternate pairs
      {u'ǅ', u'Ǆ'}, {u'ǆ', u'Ǆ'}, {u'ǈ', u'Ǉ'},
      {u'ω', u'Ω'}, {u'ς', u'Σ'}, {u'ᾳ', u'ᾼ'},  // Greek, title case for iota subscript
      {u'я', u'Я'}, {u'ѐ', u'Ѐ'}, {u'ԯ', u'Ԯ'},   // Cyrillic and its supplement
      {u'ა', u'Ა'},               // Georgian
      {u'ⓐ', u'Ⓐ'}, {u'ｗ', u'Ｗ'}, {u'ﬃ', u'ﬃ'},
      {u'ꞔ', u'Ꞔ'}, {u'ꟁ', u'Ꟁ'},
      {char16_t(0xD800), char16_t(0xD800)}, {char16_t(0xFFFF), char16_t(0xFFFF)},
  };
  for (const auto& [c, up] : cases)
    EXPECT_EQ(int(fatint::upcase(c)), int(up)) << std::hex << int(c);
}

class FatCaseLookup : public ::testing::TestWithParam<uint8_t> {};

TEST_P(FatCaseLookup, NamesMatchAcrossCaseOnly) {
  RamDisk d(512, 8192);
  std::vector<uint8_t> work(4096);
  fat_mkfs_opt opt{GetParam(), 0, 0, 0};
  ASSERT_EQ(f_mkfs(&d.disk, &opt, work.data(), work.size()), FR_OK);
  fat_fs fs{};
  ASSERT_EQ(f_mount(&fs, &d.disk), FR_OK);
  struct Case {
    const char* stored;
    const char* asked;
    bool same;
  };
  const Case cases[] = {
      {"ǆemal.txt", "ǄEMAL.TXT", true},
      {"ǅ title", "ǆ TITLE", true},
      {"σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"ⓐⓑ and ｗｉｄｅ", "ⒶⒷ AND ＷＩＤＥ", true},
      {"ქართული", "ᲥᲐᲠᲗᲣᲚᲘ", true},
      {"straße", "STRASSE", false},  // no one-to-one upper case: a different name
      {"ﬃ", "FFI", false},
      {"résumé", "resume", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    fat_file f;
    ASSERT_EQ(f_open(&fs, &f, c.stored, FA_WRITE | FA_CREATE_NEW), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    fat_info info;
    EXPECT_EQ(f_stat(&fs, c.asked, &info), c.same ? FR_OK : FR_NO_FILE);
    EXPECT_EQ(f_open(&fs, &f, c.asked, FA_WRITE | FA_CREATE_NEW), c.same ? FR_EXIST : FR_OK);
    if (!c.same) f_close(&f);
  }
  ASSERT_EQ(f_unmount(&fs), FR_OK);
}

INSTANTIATE_TEST_SUITE_P(Formats, FatCaseLookup, ::testing::Values(uint8_t(FM_FAT), uint8_t(FM_EXFAT)),
                         [](const auto& i) { return i.param == FM_FAT ? "fat" : "exfat"; });

}  // namespace
