// The wiredial-mkrom command line: help and version, wrong command lines,
// and every tree or image it refuses, each with a clear message and no image
// left behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/fs/mkrom_run.h"

namespace {

namespace fsys = std::filesystem;

// Gives each test its own temporary directory holding a source tree src/sub/f.txt, which the tests
// copy, add links to or pack into an image.
class Mkrom : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "mkrom_XXXXXX").string();
    // mkdtemp creates the directory and writes its random name over the XXXXXX in tmpl's own
    // buffer, so tmpl names it afterwards; the assertion ends SetUp if creation failed.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    src_ = dir_ / "src";
    fsys::create_directories(src_ / "sub");
    // Four bytes of content: the listing test expects the line "f 4 /sub/f.txt".
    std::ofstream(src_ / "sub" / "f.txt") << "data";
  }
  // Removes the whole directory, so images and trees one test leaves never reach the next.
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_, src_;
};

TEST_F(Mkrom, CommandLine) {
  const std::string img = (dir_ / "img.rom").string();
  // One command line, the exit status it must give and a piece of text its output must contain.
  struct row {
    std::vector<std::string> args;
    int status;
    std::string output_has;
  };
  // Status 0 for help and version, 2 for a command line that cannot be used, 1 for an input that
  // cannot be read.
  const std::vector<row> rows = {
      {{"--help"}, 0, "Usage: wiredial-mkrom [OPTION]... DIRECTORY IMAGE"},
      {{"-h"}, 0, "--list"},
      {{"--version"}, 0, "wiredial-mkrom 1."},
      {{}, 2, "missing DIRECTORY and IMAGE\nTry 'wiredial-mkrom --help'"},
      {{src_.string()}, 2, "missing IMAGE"},
      {{src_.string(), img, "more"}, 2, "extra operand 'more'"},
      {{"-x", src_.string(), img}, 2, "unrecognized option '-x'"},
      {{"--frobnicate"}, 2, "unrecognized option '--frobnicate'"},
      {{"--list"}, 2, "missing IMAGE"},
      {{(dir_ / "absent").string(), img}, 1, "cannot read"},
      {{"--list", (dir_ / "absent.rom").string()}, 1, "cannot read"},
  };
  for (const row& r : rows) {
    mkrom::result got;
    switch (r.args.size()) {  // run takes an initializer list
      case 0: got = mkrom::run({}); break;
      case 1: got = mkrom::run({r.args[0]}); break;
      case 2: got = mkrom::run({r.args[0], r.args[1]}); break;
      // The default branch passes three arguments, the most any row has.
      default: got = mkrom::run({r.args[0], r.args[1], r.args[2]}); break;
    }
    // Streaming the output shows the tool's whole message when a check fails.
    EXPECT_EQ(got.status, r.status) << got.output;
    EXPECT_NE(got.output.find(r.output_has), std::string::npos) << got.output;
  }
  // Several rows name img as the image, yet none may create it, not even the rows that fail only
  // on an extra operand or an unknown option.
  EXPECT_FALSE(fsys::exists(img));
}

TEST_F(Mkrom, RefusedTrees) {
  struct row {
    const char* what;
    std::function<void(const fsys::path&)> make;
    const char* message;
  };
  // Each row adds one thing the tool must refuse, with the start of the message it must print.
  const row rows[] = {
      {"link out of the tree", [](const fsys::path& s) { fsys::create_symlink("../../etc", s / "sub" / "out"); },
       "link points outside the tree: "},
      {"absolute link out of the tree", [](const fsys::path& s) { fsys::create_symlink("/etc/passwd", s / "abs"); },
       "link points outside the tree: "},
      {"names equal after folding",
       [](const fsys::path& s) { std::ofstream(s / "sub" / "F.TXT") << "x"; }, "names differ only in letter case: "},
      {"a comma in a name", [](const fsys::path& s) { std::ofstream(s / "a,b") << "x"; },
       "name contains ',' or ';', which no path can reach: "},
      {"a special file", [](const fsys::path& s) { ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0600), 0); },
       "not a file, a directory or a link: "},
      {"a link target over 255 bytes",
       [](const fsys::path& s) {
         fsys::path deep = s;
         // Three nested names of 100 letters each, made of 'a', 'b' and 'c'.
         for (int i = 0; i < 3; ++i) deep /= std::string(100, 'a' + i);
         fsys::create_directories(deep);
         // The relative target stays inside the tree, so only its length is at fault: 100 + 1 +
         // 100 + 1 + 100 = 302 bytes, over 255.
         fsys::create_symlink(fsys::relative(deep, s), s / "far");
       },
       "link target longer than 255 bytes: "},
  };
  for (const row& r : rows) {
    const fsys::path src = dir_ / "t";
    // Each row starts from a fresh copy of src_, so one row's defect cannot cause another row's
    // refusal.
    fsys::remove_all(src);
    fsys::copy(src_, src, fsys::copy_options::recursive);
    r.make(src);
    const std::string img = (dir_ / "t.rom").string();
    const mkrom::result got = mkrom::run({src.string(), img});
    EXPECT_EQ(got.status, 1) << r.what << ": " << got.output;
    // Every refusal line starts with the program's name.
    EXPECT_NE(got.output.find(std::string("wiredial-mkrom: ") + r.message), std::string::npos)
        << r.what << ": " << got.output;
    EXPECT_FALSE(fsys::exists(img)) << r.what;
  }
}

TEST_F(Mkrom, ListsImagesAndRefusesDamagedOnes) {
  // A relative link inside the tree; the listing shows its target as the absolute path /sub/f.txt.
  fsys::create_symlink("sub/f.txt", src_ / "ln");
  const std::string img = (dir_ / "img.rom").string();
  ASSERT_EQ(mkrom::run({src_.string(), img}).status, 0);
  // -l is the short form of --list.
  const mkrom::result list = mkrom::run({"-l", img});
  EXPECT_EQ(list.status, 0);
  // The link's size is the length of "/sub/f.txt", 10; a directory's size is 48 bytes per entry:
  // the root holds ln and sub, so 96, and sub holds f.txt, so 48.
  EXPECT_EQ(list.output, "d 96 /\nl 10 /ln -> /sub/f.txt\nd 48 /sub/\nf 4 /sub/f.txt\n");

  // Cut before the file's content: the walk reports it and stops.
  fsys::resize_file(img, fsys::file_size(img) - 2);
  mkrom::result got = mkrom::run({"--list", img});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.output.find("wiredial-mkrom: file content outside the image: /sub/f.txt"), std::string::npos)
      << got.output;
  // The text is longer than one 48-byte entry, so the file is large enough to hold an entry and
  // must still be refused for what it holds.
  std::ofstream(img, std::ios::trunc) << "not an image at all, but longer than one entry of 48 bytes";
  got = mkrom::run({"--list", img});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.output.find("wiredial-mkrom: not a vromfs image"), std::string::npos) << got.output;
}

}  // namespace
