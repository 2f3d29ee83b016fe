// The network commands against a station played by a stub device in this
// process: the device answers chunk requests from memory at once, or fails
// or ignores the requests a test names, so transfer rules and output can be
// checked exactly and without a network. Local files live in a scratch
// folder below "/host" (the test program's own folder), removed afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/answer_text.h"
#include "app/commands.h"
#include "app/netif_setup.h"
#include "app/options.h"
#include "app/transfer_text.h"
#include "core/vthread.h"
#include "fs/fsstub.h"
#include "fs/vufs.h"
#include "io/viocb.h"
#include "netif/vmac_engine.h"
#include "netif/vmac_frame.h"
#include "platform/module_path.h"
#include "tests/core/vthread_fixture.h"

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDownload = 1;
constexpr uint32_t kUpload = 2;
constexpr uint32_t kText = 3;
constexpr uint8_t kStationMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// The station: answers request k (counted from 1) unless it is in fail
// (answered at once with -7) or silent (never answered: the wait times out).
struct fake_station {
  Bytes served;                // what a download gets
  Bytes taken;                 // what uploads stored
  std::string text;            // what a plain call gets
  std::set<int> fail;
  std::set<int> silent;
  uint32_t upload_max = UINT32_MAX;  // uploads store nothing at or past this offset
  int requests = 0;
  std::vector<vhandle> iocbs;  // the iocb of each request
  std::vector<vobj_ref> held;  // silent requests' iocbs, kept so their memory is not reused

  verr_t answer(vhandle iocb, uint32_t code, uint8_t* buf, uint32_t* len) {
    const int k = ++requests;
    iocbs.push_back(iocb);
    if (fail.count(k)) return VERR_DOWN;
    if (silent.count(k)) {
      held.emplace_back(iocb);
      vobj_retain(iocb);
      return VERR_PENDING;
    }
    auto* req = static_cast<vmac_request*>(viocb_fields(iocb)->user_data);
    std::copy(kStationMac, kStationMac + 6, req->responder_mac);
    if (code == kText) {
      std::memcpy(buf, text.data(), text.size());
      *len = static_cast<uint32_t>(text.size());
      return 0;
    }
    const uint32_t offset = vmac_load_le32(buf);
    if (code == kDownload) {
      const size_t at = std::min<size_t>(offset, served.size());
      const auto n = static_cast<uint32_t>(std::min<size_t>(CHUNK_SIZE, served.size() - at));
      std::memcpy(buf + CHUNK_HEADER, served.data() + at, n);
      vmac_store_le32(buf + 4, n);
      *len = std::max<uint32_t>(CHUNK_HEADER + n, 16);
      std::fill(buf + CHUNK_HEADER + n, buf + *len, 0);
      return 0;
    }
    const uint32_t m = offset >= upload_max ? 0 : std::min(vmac_load_le32(buf + 4), upload_max - offset);
    vmac_store_le32(buf + 4, m);
    if (taken.size() < offset + m) taken.resize(offset + m);
    std::memcpy(taken.data() + offset, buf + CHUNK_HEADER, m);
    std::fill(buf + CHUNK_HEADER, buf + 16, 0);
    *len = 16;
    return 0;
  }

  static verr_t call(vhandle, uint32_t code, void* buf, uint32_t* len, uint32_t, vufs_opctx* ctx, void* user) {
    return static_cast<fake_station*>(user)->answer(ctx->iocb, code, static_cast<uint8_t*>(buf), len);
  }
};

class NetworkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe_dir;
    ASSERT_EQ(module_dir(exe_dir), 0);
    rel_ = "cmdtest-" + std::to_string(getpid());
    dir_ = exe_dir + rel_;
    fsys::create_directories(dir_);
    run_on_vthread([&] {
      vufs_attr a{};
      ASSERT_TRUE(vufs_stat("/host", &a)) << "no /host mount: " << verr_get();
      device_ = vufs_open("/stub/dev/cmdtest/station", 375, 0, nullptr, nullptr);
      ASSERT_NE(device_, nullptr) << verr_get();
      vufs_devops ops{};
      ops.call = fake_station::call;
      ops.user = &station_;
      ASSERT_EQ(vstub_set_devops(device_, ops), 0);
    });
    netif_file = device_;
    g_tool_options = {};
    std::copy(kStationMac, kStationMac + 6, g_tool_options.target_mac);
    g_tool_options.service_index = 1;
  }
  void TearDown() override {
    netif_file = nullptr;
    run_on_vthread([&] {
      station_.held.clear();
      if (device_) vufs_close(device_);
    });
    g_tool_options = {};
    std::error_code ec;
    fsys::remove_all(dir_, ec);
  }

  // Runs one command with code and -d/-u/-p text on a framework thread; its
  // standard output.
  std::string run(void (*command)(), uint32_t code, const std::string& parameter) {
    g_tool_options.command = code;
    std::snprintf(g_tool_options.parameter, sizeof g_tool_options.parameter, "%s", parameter.c_str());
    ::testing::internal::CaptureStdout();
    run_on_vthread(command);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // The output before the time line (checked for its form and dropped).
  static std::string head(const std::string& out, const char* spaces) {
    const size_t at = out.rfind(std::string("time consumed:") + spaces);
    EXPECT_NE(at, std::string::npos) << out;
    if (at == std::string::npos) return out;
    EXPECT_EQ(out.substr(out.size() - 4), " s\r\n") << out;
    return out.substr(0, at);
  }

  std::string local(const std::string& name) const { return rel_ + "/" + name; }
  std::string host(const std::string& name) const { return "/host/" + local(name); }
  Bytes content(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put(const std::string& name, const Bytes& b) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                             static_cast<std::streamsize>(b.size()));
  }

  static std::string ongoing(const char* what, int n) {
    char line[64];
    std::snprintf(line, sizeof line, "\r%s ongoing: %10d bytes", what, n);
    return line;
  }
  static std::string downloaded(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "\rdownload complete:%10d bytes\r\n", n);
    return line;
  }
  static std::string uploaded(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "\rupload compelte: %10d bytes\r\n", n);
    return line;
  }
  static std::string download_failed(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "\rdownload failed:  %10d bytes\r\n", n);
    return line;
  }
  static std::string upload_failed(int n) {
    char line[64];
    std::snprintf(line, sizeof line, "\rupload failed:   %10d bytes\r\n", n);
    return line;
  }

  fake_station station_;
  vhandle device_ = nullptr;
  std::string rel_;
  std::string dir_;
};

const std::string kLost = "call fail: return -7\r\n";
const std::string kTimedOut = "call fail: return -3\r\n";

// Failures spread over a transfer each cost one strike that the next good
// chunk clears; only three in a row end it. The end-of-file handshake (a
// short chunk, then two empty ones) stays as it was.
TEST_F(NetworkCommands, OnlyStrikesInARowEndATransfer) {
  station_.served = pattern(5 * 1024 + 100);
  // Requests: 1 ok, 2 lost, 3 ok, 4 lost, 5 ok, 6 lost, 7 ok, 8 ok, 9 tail
  // of 100 bytes, 10 and 11 empty.
  station_.fail = {2, 4, 6};
  const std::string out = run(cmd_download, kDownload, local("five.bin"));
  EXPECT_EQ(head(out, "    "), ongoing("download", 1024) + kLost + ongoing("download", 2048) + kLost +
                                      ongoing("download", 3072) + kLost + ongoing("download", 4096) +
                                      ongoing("download", 5120) + downloaded(5220));
  EXPECT_EQ(content("five.bin"), station_.served);
  EXPECT_EQ(station_.requests, 11);

  // Upload: lost chunks are sent again from the same place.
  put("up.bin", pattern(3 * 1024));
  station_ = {};
  station_.fail = {1, 3, 5};
  const std::string up = run(cmd_upload, kUpload, local("up.bin"));
  EXPECT_EQ(head(up, "   "), kLost + ongoing("upload", 1024) + kLost + ongoing("upload", 2048) + kLost +
                                  ongoing("upload", 3072) + uploaded(3072));
  EXPECT_EQ(station_.taken, pattern(3 * 1024));

  // Three failures in a row still end it, with what arrived so far.
  station_ = {};
  station_.served = pattern(4096);
  station_.fail = {2, 3, 4};
  EXPECT_EQ(head(run(cmd_download, kDownload, local("cut.bin")), "    "),
            ongoing("download", 1024) + kLost + kLost + kLost + download_failed(1024));
  EXPECT_EQ(content("cut.bin"), pattern(1024));
}

// An iocb whose wait timed out is never offered again: the next request
// goes out on a fresh one, even after a good chunk cleared the count.
TEST_F(NetworkCommands, ATimedOutIocbIsNeverUsedAgain) {
  station_.served = pattern(2 * 1024 + 10);
  station_.silent = {2};
  const std::string out = run(cmd_download, kDownload, local("late.bin"));
  EXPECT_EQ(head(out, "    "), ongoing("download", 1024) + kTimedOut + ongoing("download", 2048) + downloaded(2058));
  EXPECT_EQ(content("late.bin"), station_.served);
  ASSERT_EQ(station_.iocbs.size(), 6u);
  const vhandle timed_out = station_.iocbs[1];
  for (size_t k = 2; k < station_.iocbs.size(); ++k) EXPECT_NE(station_.iocbs[k], timed_out) << "request " << k + 1;
}

// A local file that cannot take the data fails the chunk ("write local file
// fail") instead of reporting a download that was never stored; the
// file-size limit stands in for a full disk.
TEST_F(NetworkCommands, AFailedLocalWriteIsAStrike) {
  station_.served = pattern(3000);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string out = run(cmd_download, kDownload, local("limited.bin"));
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old);
  const std::string refused = "write local file fail\r\n";
  EXPECT_EQ(head(out, "    "),
            ongoing("download", 1024) + ongoing("download", 2048) + refused + refused + refused + download_failed(2048));
  EXPECT_EQ(content("limited.bin"), Bytes(station_.served.begin(), station_.served.begin() + 2048));
}

// The closing line says whether the transfer ended as it should: a download
// with the station's end of file (a short chunk, no full one after it), an
// upload with the whole local file taken. Offsets end at the transfer span
// (lowered here from 4 GiB), which ends a station that never stops sending.
TEST_F(NetworkCommands, TheClosingLineTellsWhetherTheTransferEndedWhole) {
  struct row {
    const char* what;
    void (*command)();
    size_t size;            // the station's file (download) or the local file (upload)
    std::set<int> fail;     // requests answered with -7
    uint32_t upload_max;    // the station stores nothing from here on
    uint64_t span;
    std::string expected;   // everything before the time line
    int requests;
  };
  const std::string d = "download", u = "upload";
  const row rows[] = {
      {"download: every chunk lost", cmd_download, 2000, {1, 2, 3}, UINT32_MAX, TRANSFER_SPAN,
       kLost + kLost + kLost + download_failed(0), 3},
      {"download: the end of the file, then the station is gone", cmd_download, 1500, {3, 4}, UINT32_MAX,
       TRANSFER_SPAN, ongoing("download", 1024) + kLost + kLost + downloaded(1500), 4},
      {"download: a station that never ends its file", cmd_download, 10000, {}, UINT32_MAX, 4096,
       ongoing("download", 1024) + ongoing("download", 2048) + ongoing("download", 3072) +
           ongoing("download", 4096) + download_failed(4096),
       4},
      {"upload: the station takes 3000 of 7000 bytes", cmd_upload, 7000, {}, 3000, TRANSFER_SPAN,
       ongoing("upload", 1024) + ongoing("upload", 2048) + upload_failed(3000), 5},
      {"upload: every chunk lost", cmd_upload, 100, {1, 2, 3}, UINT32_MAX, TRANSFER_SPAN,
       kLost + kLost + kLost + upload_failed(0), 3},
      {"upload: a local file larger than the span", cmd_upload, 3000, {}, UINT32_MAX, 2048,
       ongoing("upload", 1024) + ongoing("upload", 2048) + upload_failed(2048), 2},
      {"upload: a local file as large as the span", cmd_upload, 2048, {}, UINT32_MAX, 2048,
       ongoing("upload", 1024) + ongoing("upload", 2048) + uploaded(2048), 2},
  };
  for (const row& r : rows) {
    station_ = {};
    station_.fail = r.fail;
    station_.upload_max = r.upload_max;
    g_transfer_span = r.span;
    std::string out;
    if (r.command == cmd_download) {
      station_.served = pattern(r.size);
      out = head(run(cmd_download, kDownload, local("d.bin")), "    ");
    } else {
      put("u.bin", pattern(r.size));
      out = head(run(cmd_upload, kUpload, local("u.bin")), "   ");
    }
    g_transfer_span = TRANSFER_SPAN;
    EXPECT_EQ(out, r.expected) << r.what;
    EXPECT_EQ(station_.requests, r.requests) << r.what;
  }
}

// Counts past 2 and 4 GiB print in full; below 2^31 the lines are those of
// "%10d" byte for byte.
TEST(TransferText, CountsPrintInFullAtTheirOldWidth) {
  struct row {
    uint64_t bytes;
    const char* digits;  // the count as printed, right-aligned in 10 columns
  };
  const row rows[] = {{0, "         0"},          {2500, "      2500"},         {2147483647, "2147483647"},
                      {2147483648, "2147483648"}, {4294967296, "4294967296"}, {12345678901, "12345678901"}};
  for (const row& r : rows) {
    const std::string n = r.digits;
    EXPECT_EQ(transfer_progress_line(transfer_kind::download, r.bytes), "\rdownload ongoing: " + n + " bytes");
    EXPECT_EQ(transfer_progress_line(transfer_kind::upload, r.bytes), "\rupload ongoing: " + n + " bytes");
    EXPECT_EQ(transfer_end_line(transfer_kind::download, true, r.bytes), "\rdownload complete:" + n + " bytes\r\n");
    EXPECT_EQ(transfer_end_line(transfer_kind::upload, true, r.bytes), "\rupload compelte: " + n + " bytes\r\n");
    EXPECT_EQ(transfer_end_line(transfer_kind::download, false, r.bytes), "\rdownload failed:  " + n + " bytes\r\n");
    EXPECT_EQ(transfer_end_line(transfer_kind::upload, false, r.bytes), "\rupload failed:   " + n + " bytes\r\n");
    if (r.bytes < 2147483648u) {
      char old[64];
      std::snprintf(old, sizeof old, "\rdownload complete:%10d bytes\r\n", static_cast<int>(r.bytes));
      EXPECT_EQ(transfer_end_line(transfer_kind::download, true, r.bytes), old);
    }
  }
}

// A directory is neither a download target nor an upload source: the
// commands stop at the local file and the station is never asked.
TEST_F(NetworkCommands, DirectoriesAreRefusedAsLocalFiles) {
  fsys::create_directories(dir_ + "/folder");
  put("folder/inside.bin", pattern(10));
  station_.served = pattern(100);
  struct row {
    void (*command)();
    uint32_t code;
    std::string parameter;
    std::string expected;
  };
  const row rows[] = {
      {cmd_download, kDownload, local("folder"), "create file fail: " + host("folder") + "\r\n"},
      {cmd_download, kDownload, local("folder/"), "create file fail: " + host("folder/") + "\r\n"},
      {cmd_download, kDownload, "", "create file fail: /host/\r\n"},
      {cmd_upload, kUpload, local("folder"), "open file fail: " + host("folder") + "\r\n"},
      {cmd_upload, kUpload, "", "open file fail: /host/\r\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(run(r.command, r.code, r.parameter), r.expected) << "'" << r.parameter << "'";
  }
  EXPECT_EQ(station_.requests, 0);
  EXPECT_EQ(content("folder/inside.bin"), pattern(10));
}

// Reads what the other end of a terminal received, without waiting long.
std::string drain(int master) {
  std::string out;
  char buf[1024];
  for (int quiet = 0; quiet < 3;) {  // a few empty polls end it
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      ++quiet;
      continue;
    }
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Answer data cannot drive a terminal: its control bytes arrive escaped,
// while the same answer written to a pipe or file keeps its bytes.
TEST_F(NetworkCommands, AnswerDataIsEscapedOnATerminal) {
  station_.text = std::string("\x1b]0;title\x07\x1b[2Jok\r\n02:00:00:00:00:01, code: 0\xc2\x9b" "1m\x7f\xc3\xa9");
  const std::string line = "02:00:00:00:00:09, code: 0, data: ";
  EXPECT_EQ(run(cmd_call, kText, ""), line + station_.text + "\r\n");

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here: " << errno;
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);  // the bytes as written, no line-end translation
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(slave, STDOUT_FILENO);
  g_tool_options.command = kText;
  g_tool_options.parameter[0] = 0;
  run_on_vthread(cmd_call);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  ::close(saved);
  const std::string shown = drain(master);
  ::close(slave);
  ::close(master);
  EXPECT_EQ(shown, line +
                       "\\x1b]0;title\\x07\\x1b[2Jok\\x0d\\x0a02:00:00:00:00:01, code: 0\\xc2\\x9b"
                       "1m\\x7f\xc3\xa9\r\n");
}

TEST(AnswerText, EscapesControlBytesOnly) {
  struct row {
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"plain text 123", "plain text 123"},
      {std::string("\x00\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"tab\there", "tab\\x09here"},
      {"\xe2\x82\xac and \xc3\xa9", "\xe2\x82\xac and \xc3\xa9"},  // UTF-8 text stays
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\\xc2\\x85\\xc2\\x9f\xc2\xa0"},
      {"\xc2", "\xc2"},  // a lone lead byte at the end
  };
  for (const row& r : rows) {
    std::string out;
    answer_text_escape(r.in, out);
    EXPECT_EQ(out, r.out);
  }
}

}  // namespace
