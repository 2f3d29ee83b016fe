// The HTTP file system against wiredial-agent on loopback: every file
// operation through fshttp paths, sharing of open remote files, the listing,
// ranges, failures with and without "Exec-Result:", chunked bodies, a host
// that never answers, the iocb forms and many threads on one file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/vufs.h"
#include "io/viocb.h"
#include "net/fshttp.h"
#include "net/vhttp.h"
#include "platform/pal_signal.h"
#include "tests/core/vthread_fixture.h"
#include "tests/net/agent_fixture.h"
#include "tests/net/fshttp_fixture.h"
#include "tests/net/tcp_peer.h"
#include "tests/net/tls_peer.h"
#include "tests/net/vhttp_fixture.h"

namespace {

// Writes the bytes straight into the directory the agent serves, replacing any file there; the
// temporary stream closes at the end of the statement, so the file is complete before the next
// request.
void put_host_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Reads the host copy byte for byte, bypassing the file system; a file that cannot be opened gives
// an empty string.
std::string host_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Letters only, repeating every 26 bytes and shifted by one letter each 251 bytes, so a read from
// the wrong offset rarely matches: index 0 gives 'a', 1 gives 'h', 26 gives 'a' again, 251 gives
// 'q'.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Collects at most 64 reads of 512 bytes; a listing longer than 32 KiB comes back cut short.
std::string read_listing(vhandle listing) {
  std::string out;
  char buf[512];
  for (int i = 0; i < 64; ++i) {
    uint32_t len = sizeof buf;
    // A failed read ends the loop just as end of data does, and its code is dropped.
    if (!vufs_read(listing, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// Declares agent (started with the options given, if any), the client and
// the mount m called name; skips the test without python3.
#define AGENT_MOUNT(name, ...)                                 \
  agent_fixture agent{__VA_ARGS__};                            \
  if (!agent.usable()) GTEST_SKIP() << agent.why();            \
  http_client_env client;                                      \
  ASSERT_EQ(client.rc, 0);                                     \
  http_mount m(name)

// One remote file is taken through open, write, ranged read, truncate, options, stat, call and
// remove, each result checked against the agent's host directory.
TEST(FsHttp, EveryFileOperationAgainstTheAgent) {
  AGENT_MOUNT("ops");
  const std::string path = m.at(agent.port(), "/notes.txt");
  EXPECT_EQ(open_file(path, kMode & ~VUFS_CREATE).rc, VERR_NOTFOUND);  // nothing open yet
  open_file file(path);
  ASSERT_NE(file.f, nullptr) << file.rc;
  vhandle f = file.f;

  uint32_t len = 0;
  // The write starts at position 0 and reaches the host file before it returns: the check three
  // lines below needs no flush.
  ASSERT_EQ(write_text(f, "hello, world", &len), 0);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(vufs_file_position(f), 12u);
  EXPECT_EQ(host_file(agent.root() / "notes.txt"), "hello, world");

  std::string got;
  // Bytes 7 to 11 of "hello, world" are "world".
  ASSERT_EQ(read_at(f, 7, &got, 5), 0);
  EXPECT_EQ(got, "world");
  ASSERT_EQ(read_at(f, 0, &got, 100), 0);  // asks for 0-99, gets what there is
  EXPECT_EQ(got, "hello, world");
  // Reads at an explicit position leave the file position where the write put it.
  EXPECT_EQ(vufs_file_position(f), 12u);
  // A null buffer is refused with VERR_INVAL.
  EXPECT_EQ(code_of(vufs_read(f, nullptr, &len, nullptr, nullptr)), VERR_INVAL);

  // The size goes in and comes back; 5 keeps "hello".
  int64_t size = 5;
  ASSERT_EQ(code_of(vufs_truncate(f, &size)), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(host_file(agent.root() / "notes.txt"), "hello");

  // Option 0 gives the remote size in 8 bytes, and option 1 takes a 4-byte modification time; the
  // stat below sees both.
  uint64_t remote_size = 0;
  len = sizeof remote_size;
  ASSERT_EQ(code_of(vufs_getopt(f, 0, &remote_size, &len)), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(remote_size, 5u);
  const uint32_t mtime = 1000000000;
  len = sizeof mtime;
  ASSERT_EQ(code_of(vufs_setopt(f, 1, &mtime, &len)), 0);
  EXPECT_EQ(len, 4u);

  vufs_attr attr{};
  ASSERT_EQ(code_of(vufs_stat(path.c_str(), &attr)), 0);
  EXPECT_EQ(attr.flags, VUFS_ATTR_FILE);
  EXPECT_EQ(attr.size, 5u);
  EXPECT_EQ(attr.mtime, mtime);

  struct call_row {
    uint32_t code;
    std::string input;
    std::string output;
  };
  const call_row calls[] = {
      {1, "ping", "ping"},
      {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {3, "", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},  // sha256 of "hello"
  };
  for (const call_row& c : calls) {
    SCOPED_TRACE(c.code);
    char buf[128] = {};
    // The same 128-byte buffer carries the input and receives the output; len goes in as the input
    // length and comes back as the output length, so 64 hex characters fit.
    std::memcpy(buf, c.input.data(), c.input.size());
    len = static_cast<uint32_t>(c.input.size());
    ASSERT_EQ(code_of(vufs_call(f, c.code, buf, &len, sizeof buf, nullptr, nullptr)), 0);
    EXPECT_EQ(std::string(buf, len), c.output);
  }

  // The remove succeeds while f is still open on the same path.
  ASSERT_EQ(code_of(vufs_remove(path.c_str())), 0);
  EXPECT_FALSE(std::filesystem::exists(agent.root() / "notes.txt"));
  EXPECT_EQ(code_of(vufs_stat(path.c_str(), &attr)), VERR_NOTFOUND);
}

TEST(FsHttp, StatRecordFromTheHeaders) {
  AGENT_MOUNT("stat");
  put_host_file(agent.root() / "ten", "0123456789");
  // The access and modification times are both set to 1234567890 so the stat can check mtime.
  const utimbuf times{1234567890, 1234567890};
  ASSERT_EQ(utime((agent.root() / "ten").c_str(), &times), 0);
  std::filesystem::create_directory(agent.root() / "sub");

  struct row {
    const char* remote;
    verr_t rc;
    uint32_t flags;
    uint64_t size;
  };
  const row rows[] = {
      {"/ten", 0, 0x1000000, 10},
      {"/sub", 0, 0x2000000, 0},
      {"/missing", VERR_NOTFOUND, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.remote);
    const std::string path = m.at(agent.port(), r.remote);
    vufs_attr attr{};
    ASSERT_EQ(code_of(vufs_stat(path.c_str(), &attr)), r.rc);
    // A null record is allowed and gives the same code as a real one.
    EXPECT_EQ(code_of(vufs_stat(path.c_str(), nullptr)), r.rc);  // no record wanted
    if (r.rc != 0) continue;
    EXPECT_EQ(attr.flags, r.flags);
    EXPECT_EQ(attr.size, r.size);
    // Only the file row has a modification time set by utime; the directory row has size 0 and is
    // skipped.
    if (r.size) {
      EXPECT_EQ(attr.mtime, 1234567890u);
    }
    EXPECT_EQ(attr.ctime, 0u);
  }
}

TEST(FsHttp, ReadsAskForTheirRange) {
  AGENT_MOUNT("range");
  const std::string content = pattern(250);
  put_host_file(agent.root() / "f", content);
  open_file file(m.at(agent.port(), "/f"));
  ASSERT_NE(file.f, nullptr) << file.rc;
  struct row {
    int64_t pos;
    uint32_t want;
    size_t got;
  };
  // From 200 only 50 of the 250 bytes remain; at 250 the read succeeds empty; 249 gives the last
  // byte.
  const row rows[] = {{0, 100, 100}, {100, 100, 100}, {200, 100, 50}, {250, 10, 0}, {249, 1, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pos);
    std::string got;
    ASSERT_EQ(read_at(file.f, r.pos, &got, r.want), 0);
    EXPECT_EQ(got, content.substr(static_cast<size_t>(r.pos), r.got));
  }
}

TEST(FsHttp, OpensShareOneRemoteFilePerConnectionAndPath) {
  AGENT_MOUNT("share");
  const std::string host = "127.0.0.1:" + std::to_string(agent.port());
  open_file a(m.prefix + host + "/a");
  ASSERT_NE(a.f, nullptr) << a.rc;
  // The uppercase scheme still finds the same remote file as the form without a scheme, so this
  // mount's default is http.
  open_file same(m.prefix + "HTTP://" + host + "/a", kMode & ~VUFS_CREATE);
  ASSERT_NE(same.f, nullptr) << same.rc;
  EXPECT_EQ(same.owner(), a.owner());
  // VUFS_EXCL on a path already open fails, even though the first open created it.
  EXPECT_EQ(open_file(m.prefix + host + "/a", kMode | VUFS_EXCL).rc, VERR_EXISTS);

  open_file other_path(m.prefix + host + "/A");  // remote paths compare exactly
  // A port nobody listens on still opens, as a separate remote file from the agent's port.
  open_file other_port(m.prefix + "127.0.0.1:" + std::to_string(closed_port()) + "/a");
  open_file default_port(m.prefix + "127.0.0.1/a");  // opening sends nothing
  for (const open_file* o : {&other_path, &other_port, &default_port}) {
    ASSERT_NE(o->f, nullptr) << o->rc;
    EXPECT_NE(o->owner(), a.owner());
  }

  {
    // The mount prefix alone opens the listing; each entry is the host, optional port and path
    // followed by fields ending in ";".
    open_file listing(m.prefix);
    ASSERT_NE(listing.f, nullptr) << listing.rc;
    const std::string text = read_listing(listing.f);
    for (const std::string& name : {host + "/a", host + "/A", std::string("127.0.0.1/a")})
      EXPECT_NE(text.find(name + ",16777216,0,0,0,0;"), std::string::npos) << name << " in " << text;
  }

  // The last close ends the shared file: it is neither listed nor found.
  vufs_close(same.f);
  same.f = nullptr;
  vufs_close(a.f);
  a.f = nullptr;
  // Without VUFS_CREATE the path is not found once both handles are closed.
  EXPECT_EQ(open_file(m.prefix + host + "/a", kMode & ~VUFS_CREATE).rc, VERR_NOTFOUND);
  open_file listing(m.prefix);
  EXPECT_EQ(read_listing(listing.f).find(host + "/a,"), std::string::npos);
}

// The same host and path through http and https: two remote files, as the
// mount's https default decides for hosts without a scheme.
void scheme_rows() {
  // Mounts and files live in this function, so all are closed before the caller ends the client
  // and destroys the TLS configuration.
  http_mount plain("scheme-plain");
  // The extra 1 gives this mount the https default: below, the form without a scheme differs from
  // explicit http.
  http_mount secure("scheme-tls", kTimeout, 1);
  // Nothing listens on port 8443; opening sends nothing, so these opens need no server.
  open_file a(plain.prefix + "localhost:8443/x");
  open_file b(plain.prefix + "https://localhost:8443/x");
  open_file c(secure.prefix + "http://localhost:8443/x");
  open_file d(secure.prefix + "localhost:8443/x");
  for (const open_file* o : {&a, &b, &c, &d}) ASSERT_NE(o->f, nullptr) << o->rc;
  EXPECT_NE(a.owner(), b.owner());
  EXPECT_NE(c.owner(), d.owner());
  open_file listing(secure.prefix);
  // The listing shows host and path without the scheme.
  EXPECT_NE(read_listing(listing.f).find("localhost:8443/x,"), std::string::npos);
}

TEST(FsHttp, SchemeChoosesAnotherConnection) {
  tls_material tls;
  if (!tls.ok) GTEST_SKIP() << "openssl is missing: no TLS configuration to start the client with";
  vsock_tls_config* config = nullptr;
  // The client's TLS configuration trusts the test CA generated in tls.dir.
  ASSERT_EQ(vsock_tls_config_create((tls.dir + "/ca.crt").c_str(), &config), 0);
  {
    http_client_env client(config);
    ASSERT_EQ(client.rc, 0);
    scheme_rows();
  }
  vsock_tls_config_destroy(config);  // after the client and every connection
}


TEST(FsHttp, FailuresWithAndWithoutExecResult) {
  // Each pass starts its own agent and mount inside the loop body, ended when the pass ends.
  for (const bool exec_result : {true, false}) {
    SCOPED_TRACE(exec_result ? "Exec-Result" : "status only");
    std::vector<std::string> options;
    if (!exec_result) options.push_back("--no-exec-result");
    AGENT_MOUNT(exec_result ? "fail-exec" : "fail-status", options);
    std::filesystem::create_directory(agent.root() / "dir");
    vufs_attr attr{};
    EXPECT_EQ(code_of(vufs_stat(m.at(agent.port(), "/missing").c_str(), &attr)), VERR_NOTFOUND);  // 404
    // The path climbs out of the agent's root, which the agent answers with 403.
    EXPECT_EQ(code_of(vufs_remove(m.at(agent.port(), "/../up").c_str())), VERR_ACCESS);           // 403

    // Opening a directory succeeds; only the read on it fails.
    open_file dir(m.at(agent.port(), "/dir"));
    ASSERT_NE(dir.f, nullptr);
    std::string got;
    // 409: the agent's -17, or by the status alone a protocol failure
    EXPECT_EQ(read_at(dir.f, 0, &got, 10), exec_result ? VERR_ISDIR : VERR_PROTOCOL);
    // The call's input is the text "-33"; code 4 has the agent put it in Exec-Result.
    char buf[16] = "-33";
    uint32_t len = 3;
    // 200 with "Exec-Result: -33": the code whatever the status
    EXPECT_EQ(code_of(vufs_call(dir.f, 4, buf, &len, sizeof buf, nullptr, nullptr)), VERR_NOTEMPTY);
  }
}

TEST(FsHttp, ChunkedBodies) {
  AGENT_MOUNT("chunked", {"--chunked"});
  const std::string content = pattern(300000);  // several 64 KiB chunks
  put_host_file(agent.root() / "big", content);
  open_file file(m.at(agent.port(), "/big"));
  ASSERT_NE(file.f, nullptr) << file.rc;
  struct row {
    int64_t pos;
    uint32_t want;
  };
  // The first row spans several chunks; from 299990 only 10 bytes remain, and substr clamps the
  // expected text the same way; at 300000 the read is empty.
  for (const row& r : {row{1000, 200000}, row{0, 65536}, row{299990, 100}, row{300000, 10}}) {
    SCOPED_TRACE(r.pos);
    std::string got;
    ASSERT_EQ(read_at(file.f, r.pos, &got, r.want), 0);
    EXPECT_EQ(got, content.substr(static_cast<size_t>(r.pos), r.want));
  }
}

TEST(FsHttp, HostThatNeverAnswersTimesOut) {
  tcp_peer silent(false, peer_mode::silent);
  http_client_env client;
  ASSERT_EQ(client.rc, 0);
  // Judging by both time-out comments, the unit is 0.1 ms: 3000 is 0.3 s and 600000 is 60 s.
  http_mount m("silent", 3000);  // 0.3 s
  open_file file(m.at(silent.port(), "/x"));
  ASSERT_NE(file.f, nullptr) << file.rc;
  for (int i = 0; i < 2; ++i) {  // the second finds the connection still usable
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_EQ(read_at(file.f, 0, &got, 10), VERR_TIMEOUT);
    const double ms = ms_since(t0);
    // The wait is at least the time-out less 10 ms of slack, and far under 3 s.
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 3000);
  }
  vufs_attr attr{};
  // A stat to the silent host is bounded by the same time-out.
  EXPECT_EQ(code_of(vufs_stat(m.at(silent.port(), "/x").c_str(), &attr)), VERR_TIMEOUT);
}

// Ctrl-C while a read waits on a silent host ends the read at once with
// -16. Runs in a child process: the interrupt request stays for good.
TEST(FsHttpDeathTest, InterruptEndsAWaitingRequestAtOnce) {
  // The threadsafe style re-runs the test binary for the child, which suits a test that starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pal_interrupts_watch();  // before any thread starts: they inherit the blocked requests
        tcp_peer silent(false, peer_mode::silent);
        http_client_env client;
        http_mount m("interrupt", 600000);  // 60 s
        open_file file(m.at(silent.port(), "/x"));
        std::thread ctrl_c([] {
          // The pause lets the read reach its wait on the silent host before SIGINT arrives.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          kill(getpid(), SIGINT);
        });
        const auto t0 = std::chrono::steady_clock::now();
        std::string got;
        const verr_t rc = file.f ? read_at(file.f, 0, &got, 10) : file.rc;
        const double ms = ms_since(t0);
        ctrl_c.join();
        std::fprintf(stderr, "read: %d after %.0f ms\n", rc, ms);
        std::_Exit(rc == VERR_INTERRUPTED && ms < 2000 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "read: -16 after");
}

// Waits for an iocb of an operation that went asynchronous.
verr_t finish(vhandle iocb) {
  // A failure of the wait itself, such as its own time-out, is returned in place of the
  // operation's code.
  verr_t result = 0;
  const verr_t rc = viocb_wait(iocb, kTimeout, &result);
  return rc != 0 ? rc : result;
}

TEST(FsHttp, IocbFormsCompleteLater) {
  AGENT_MOUNT("iocb");
  const std::string content = pattern(5000);
  put_host_file(agent.root() / "f", content);
  const std::string path = m.at(agent.port(), "/f");
  open_file file(path);
  ASSERT_NE(file.f, nullptr) << file.rc;
  // One iocb serves the read, write, call and remove in turn; each finishes before the next reuses
  // it.
  vobj_ref iocb(viocb_create());

  char buf[100];
  uint32_t len = sizeof buf;
  // With an iocb the call returns false with VERR_PENDING, and the result arrives at completion.
  EXPECT_FALSE(vufs_read(file.f, buf, &len, nullptr, iocb.get()));
  EXPECT_EQ(verr_get(), VERR_PENDING);
  ASSERT_EQ(finish(iocb.get()), 0);
  EXPECT_EQ(viocb_fields(iocb.get())->out_len, 100u);
  EXPECT_EQ(std::string(buf, 100), content.substr(0, 100));
  EXPECT_EQ(vufs_file_position(file.f), 100u);  // the completion moves the position

  len = 3;
  EXPECT_FALSE(vufs_write(file.f, "XYZ", &len, nullptr, iocb.get()));
  EXPECT_EQ(verr_get(), VERR_PENDING);
  ASSERT_EQ(finish(iocb.get()), 0);
  // The write lands at 100, where the read left the position, and moves it to 103.
  EXPECT_EQ(vufs_file_position(file.f), 103u);
  EXPECT_EQ(host_file(agent.root() / "f").substr(100, 3), "XYZ");

  char echo[16] = "echo";
  len = 4;
  // Code 1 echoes its input, so out_len is the 4 bytes of "echo".
  EXPECT_FALSE(vufs_call(file.f, 1, echo, &len, sizeof echo, nullptr, iocb.get()));
  ASSERT_EQ(finish(iocb.get()), 0);
  EXPECT_EQ(viocb_fields(iocb.get())->out_len, 4u);

  // Many stats at once, pipelined on the connection, each on its own iocb.
  constexpr int kStats = 100;
  std::vector<vobj_ref> iocbs;
  std::vector<vufs_attr> attrs(kStats);
  for (int i = 0; i < kStats; ++i) {
    iocbs.emplace_back(viocb_create());
    // The path without the mount prefix is the host, port and remote path that fshttp_stat_iocb
    // takes together with the mount.
    ASSERT_EQ(fshttp_stat_iocb(m.mount, path.substr(m.prefix.size()).c_str(), &attrs[i], iocbs.back().get()),
              VERR_PENDING);
  }
  for (int i = 0; i < kStats; ++i) {
    ASSERT_EQ(finish(iocbs[i].get()), 0);
    EXPECT_EQ(viocb_fields(iocbs[i].get())->out_len, sizeof(vufs_attr));
    // The write replaced bytes in place, so the size stays 5000.
    EXPECT_EQ(attrs[i].size, 5000u);
  }

  EXPECT_EQ(fshttp_remove_iocb(m.mount, path.substr(m.prefix.size()).c_str(), iocb.get()), VERR_PENDING);
  ASSERT_EQ(finish(iocb.get()), 0);
  EXPECT_FALSE(std::filesystem::exists(agent.root() / "f"));
  // With no host the call fails at once and also completes the iocb with VERR_INVAL, which finish
  // then returns.
  EXPECT_EQ(fshttp_remove_iocb(m.mount, "", iocb.get()), VERR_INVAL);  // no host
  EXPECT_EQ(finish(iocb.get()), VERR_INVAL);
}

TEST(FsHttp, ManyThreadsOnOneFile) {
  AGENT_MOUNT("threads");
  constexpr size_t kSize = 1 << 20;
  const std::string content = pattern(kSize);
  put_host_file(agent.root() / "f", content);
  const std::string path = m.at(agent.port(), "/f");
  open_file shared(path);
  ASSERT_NE(shared.f, nullptr);
  constexpr int kThreads = 6;
  constexpr int kReads = 40;
  std::atomic<int> good{0};
  {
    // The threads belong to this inner scope, which ends before the count is read.
    std::vector<std::unique_ptr<framework_thread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<framework_thread>([&, t] {
        open_file mine(path, kMode & ~VUFS_CREATE);  // the same remote file
        // A thread that cannot share the remote file counts nothing, so the total below falls
        // short.
        if (!mine.f || mine.owner() != shared.owner()) return;
        for (int i = 0; i < kReads; ++i) {
          // Positions stay under kSize - 4096 so each 4096-byte read fits: t 0, i 10 gives
          // 1047290, which wraps to 2810.
          const int64_t pos = static_cast<int64_t>((t * 7919 + i * 104729) % (kSize - 4096));
          std::string got;
          if (read_at(mine.f, pos, &got, 4096) == 0 && got == content.substr(static_cast<size_t>(pos), 4096))
            good++;
        }
      }));
    }
  }
  EXPECT_EQ(good.load(), kThreads * kReads);
}

TEST(FsHttp, WithoutTheClient) {
  http_mount m("noclient");
  vufs_attr attr{};
  // Before any client exists, stat and open fail with VERR_NOSERVICE.
  EXPECT_EQ(code_of(vufs_stat((m.prefix + "127.0.0.1:1/x").c_str(), &attr)), VERR_NOSERVICE);
  EXPECT_EQ(open_file(m.prefix + "127.0.0.1:1/x").rc, VERR_NOSERVICE);
  open_file listing(m.prefix);  // the listing needs no connection
  EXPECT_NE(listing.f, nullptr);
  // With the client up, the bare prefix fails for its path rather than for a missing service.
  http_client_env client;
  ASSERT_EQ(client.rc, 0);
  EXPECT_EQ(code_of(vufs_stat(m.prefix.c_str(), &attr)), VERR_INVAL);  // no host part
}

}  // namespace
