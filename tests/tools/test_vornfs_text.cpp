// vornfs mount texts: the split points (first '=', first ':' after it, first
// ',' after that) and the option list, on good and bad texts.
#include <gtest/gtest.h>

#include "tools/vornfs/flash_image.h"
#include "tools/vornfs/mount_text.h"

namespace {

// One text the parser must accept; given is the OR of the MOUNT_OPT_* flags it should report for
// the options present.
struct good_case {
  const char* text;
  const char* path;
  const char* kind;
  const char* source;
  uint32_t given;
};

TEST(VornfsMountText, SplitsAtTheFirstSeparators) {
  // Only the first ',' ends the source. For example, "/v=lfs:::/f,format" splits at the first '='
  // into path "/v" and at the next ':' into kind "lfs", leaving source "::/f". The http case shows
  // that an empty source is accepted. The fat case shows that repeating the same FAT type sets the
  // flag once.
  const good_case cases[] = {
      {"/v=lfs:disk.img", "/v", "lfs", "disk.img", 0},
      // The source keeps '=' and later ':'; options start at the first ','.
      {"/v=lfs:a=b:c.img,format", "/v", "lfs", "a=b:c.img", MOUNT_OPT_FORMAT},
      {"/v=lfs:::/f,format", "/v", "lfs", "::/f", MOUNT_OPT_FORMAT},
      {"/db=sqlite:::/v/app.db,journal=::/v/app.jnl", "/db", "sqlite", "::/v/app.db", MOUNT_OPT_JOURNAL},
      {"/h=http:,https,timeout=500,ca=c.pem", "/h", "http", "", MOUNT_OPT_HTTPS | MOUNT_OPT_TIMEOUT | MOUNT_OPT_CA},
      {"/a/b=flash:x.img,erase=8192,unit=64,size=1048576,record,key=k.hex", "/a/b", "flash", "x.img",
       MOUNT_OPT_ERASE | MOUNT_OPT_UNIT | MOUNT_OPT_SIZE | MOUNT_OPT_RECORD | MOUNT_OPT_KEY},
      {"/f=fat:x.img,fat32,fat32", "/f", "fat", "x.img", MOUNT_OPT_FATTYPE},
  };
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.text);
    mount_text t;
    std::string why;
    // ASSERT stops this case before its fields are read when parsing fails, and why then carries
    // the parser's message.
    ASSERT_EQ(mount_text_parse(c.text, &t, &why), 0) << why;
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.source, c.source);
    EXPECT_EQ(t.opt.given, c.given);
  }
}

TEST(VornfsMountText, CarriesOptionValues) {
  mount_text t;
  std::string why;
  // The option list splits at every ',', so a key path cannot hold one: "b.hex" is read as an
  // option name.
  ASSERT_EQ(mount_text_parse("/v=flash:x,erase=8192,unit=064,size=18446744073709551615,key=a,b.hex", &t, &why),
            VERR_INVAL);  // the key path ends at the next ','
  EXPECT_EQ(why, "unknown option 'b.hex'");
  ASSERT_EQ(mount_text_parse("/v=flash:x,erase=8192,unit=064,size=18446744073709551615,key=k.hex", &t, &why), 0);
  EXPECT_EQ(t.opt.erase, 8192u);
  // "064" is read as decimal 64, not octal, and size accepts the full 64-bit range up to
  // UINT64_MAX.
  EXPECT_EQ(t.opt.unit, 64u);
  EXPECT_EQ(t.opt.size, UINT64_MAX);
  EXPECT_EQ(t.opt.key_file, "k.hex");
  // t is reused from the parse above, so only the FAT type is checked here.
  ASSERT_EQ(mount_text_parse("/f=fat:x,exfat", &t, &why), 0);
  EXPECT_EQ(t.opt.fat, fat_type::exfat);
}

// Each text must fail with VERR_INVAL and this exact message. A number option quotes name and
// value ("erase=0") when a value is given, but only the name when it is missing. Kinds are matched
// case-sensitively. erase refuses 4294967296 (2^32) while size refuses only 2^64. For fat16,fat32
// the message names the second type.
TEST(VornfsMountText, RefusesBadTexts) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"/v", "expected PATH=KIND:SOURCE[,OPTION]..."},
      {"/v=lfs", "expected KIND:SOURCE after '='"},
      {"v=lfs:x", "the mount path must start with '/' and name something below it"},
      {"/=lfs:x", "the mount path must start with '/' and name something below it"},
      {"/a;b=lfs:x", "the mount path may not hold ',' or ';'"},
      {"/v=LFS:x", "unknown kind 'LFS'"},
      {"/v=ext4:x", "unknown kind 'ext4'"},
      {"/v=lfs:x,", "empty option"},
      {"/v=lfs:x,format,,size=1", "empty option"},
      {"/v=lfs:x,bogus", "unknown option 'bogus'"},
      {"/v=lfs:x,format=1", "option 'format' takes no value"},
      {"/v=lfs:x,erase", "option 'erase' needs a positive decimal number"},
      {"/v=lfs:x,erase=0", "option 'erase=0' needs a positive decimal number"},
      {"/v=lfs:x,erase=4k", "option 'erase=4k' needs a positive decimal number"},
      {"/v=lfs:x,erase=-1", "option 'erase=-1' needs a positive decimal number"},
      {"/v=lfs:x,erase=4294967296", "option 'erase=4294967296' needs a positive decimal number"},
      {"/v=lfs:x,size=18446744073709551616", "option 'size=18446744073709551616' needs a positive decimal number"},
      {"/v=flash:x,key=", "option 'key' needs a path"},
      {"/v=sqlite:x,journal", "option 'journal' needs a path"},
      {"/f=fat:x,fat16,fat32", "more than one FAT type in 'fat32'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    mount_text t;
    std::string why;
    EXPECT_EQ(mount_text_parse(c.text, &t, &why), VERR_INVAL);
    EXPECT_EQ(why, c.why);
  }
}

// flash_key_parse returns the key length in bytes: 32 hex digits give 16 and 64 give 32, with
// other lengths or a non-hex character giving 0.
TEST(VornfsKeyText, TakesOnly128Or256BitHex) {
  uint8_t key[32] = {};
  const std::string k128 = "000102030405060708090a0b0c0d0e0F";
  EXPECT_EQ(flash_key_parse(k128.data(), static_cast<uint32_t>(k128.size()), key), 16u);
  EXPECT_EQ(key[1], 1);
  // The digits are read case-insensitively, so the trailing "0F" gives 0x0f.
  EXPECT_EQ(key[15], 0x0f);
  // Leading spaces and the line breaks between and after the halves are skipped, so two 32-digit
  // lines give a 32-byte key.
  const std::string spaced = "  " + k128 + "\n" + k128 + "\r\n";
  EXPECT_EQ(flash_key_parse(spaced.data(), static_cast<uint32_t>(spaced.size()), key), 32u);
  // In order these are empty, 31 digits, 34 digits, 66 digits and a leading 'g'.
  const std::string bad_texts[] = {"", k128.substr(1), k128 + "00", k128 + k128 + "00", "g" + k128.substr(1)};
  for (const std::string& bad : bad_texts)
    EXPECT_EQ(flash_key_parse(bad.data(), static_cast<uint32_t>(bad.size()), key), 0u) << bad;
}

}  // namespace
