// Completion ports as files: names and listing, the 8- and 16-byte read and
// write forms, bounded puts, options, and what a dying port does with the
// iocbs still queued in it. Bodies run on framework threads so that the
// queues' locks are real.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/vruntime.h"
#include "fs/vufs.h"
#include "io/fsiocp.h"
#include "io/viocb.h"
#include "tests/core/vthread_fixture.h"

namespace {

constexpr uint32_t kPortMode = VUFS_READ | VUFS_WRITE | VUFS_SHARE_READ | VUFS_SHARE_WRITE | VUFS_CREATE;

// An open port file, closed at scope exit.
struct port_file {
  vhandle f = nullptr;
  explicit port_file(const char* path, uint32_t mode = kPortMode) : f(vufs_open(path, mode, 0, nullptr, nullptr)) {}
  ~port_file() {
    if (f) vufs_close(f);
  }
  port_file(const port_file&) = delete;
  port_file& operator=(const port_file&) = delete;
  vhandle owner() const {
    vobj_ref o(vufs_file_owner(f, nullptr));
    return o.get();  // identity only
  }
};

int64_t refs(vhandle h) { return vobj_header(h)->count.load(); }

// Writes one handle; the code (0 on success).
verr_t put(vhandle port, vhandle iocb, const uint8_t* option = nullptr) {
  uint32_t len = sizeof iocb;
  if (vufs_write(port, &iocb, &len, const_cast<uint8_t*>(option), nullptr)) return len == 8 ? 0 : VERR_UNSPECIFIED;
  return verr_get();
}

verr_t set_u32(vhandle port, uint32_t code, uint32_t v) {
  uint32_t len = 4;
  return vufs_setopt(port, code, &v, &len) ? 0 : verr_get();
}
verr_t set_u8(vhandle port, uint32_t code, uint8_t v) {
  uint32_t len = 1;
  return vufs_setopt(port, code, &v, &len) ? 0 : verr_get();
}
uint32_t pending(vhandle port) {
  uint32_t v = 0, len = 4;
  EXPECT_TRUE(vufs_getopt(port, VIOCP_OPT_PENDING, &v, &len));
  return v;
}

std::string read_all(vhandle file) {
  std::string out;
  char buf[512];
  for (;;) {
    uint32_t len = sizeof buf;
    if (!vufs_read(file, buf, &len, nullptr, nullptr) || len == 0) break;
    out.append(buf, len);
  }
  return out;
}

// Drains the port with a 16-byte read and returns the handles in order; the
// caller owns their references.
std::vector<vhandle> drain(vhandle port) {
  vlist list;
  vlist_init(&list);
  uint32_t len = sizeof list, no_wait = 0;
  std::vector<vhandle> out;
  if (!vufs_read(port, &list, &len, &no_wait, nullptr)) return out;
  EXPECT_EQ(len, 16u);
  while (!vlist_empty(&list)) {
    vlist* n = list.next;
    vlist_unlink(n);
    out.push_back(vlist_entry(n, &vobj::member));
  }
  return out;
}

// The number of anonymous ports in the listing.
size_t anonymous_ports() {
  vhandle listing = vufs_open("/sys/iocp/", VUFS_READ, 0, nullptr, nullptr);
  EXPECT_NE(listing, nullptr);
  const std::string text = read_all(listing);
  vufs_close(listing);
  size_t n = 0;
  for (size_t at = 0; (at = text.find(".,0,0,0,0,0;", at)) != std::string::npos; ++at)
    if (at == 0 || text[at - 1] == ';') ++n;
  return n;
}

std::atomic<int> freed_iocbs{0};
void count_freed(void*, void*) { ++freed_iocbs; }

TEST(Fsiocp, AnonymousPortsAreNewEachTimeNamedOnesAreFoundAgain) {
  run_on_vthread([] {
    port_file a("/sys/iocp/.main"), b("/sys/iocp/.main");
    ASSERT_TRUE(a.f && b.f);
    EXPECT_TRUE(vufs_is_type(a.f, "fsiocp"));
    EXPECT_NE(a.owner(), b.owner());

    port_file n1("/sys/iocp/tport_named"), n2("/sys/iocp/TPORT_NAMED", VUFS_READ | VUFS_SHARE_READ | VUFS_SHARE_WRITE);
    ASSERT_TRUE(n1.f && n2.f);
    EXPECT_EQ(n1.owner(), n2.owner());

    struct {
      const char* path;
      uint32_t mode;
      verr_t code;
    } const refusals[] = {
        {"/sys/iocp/tport_named", kPortMode | VUFS_EXCL, VERR_EXISTS},
        {"/sys/iocp/tport_absent", VUFS_READ, VERR_NOTFOUND},
        {"/sys/iocp/a/b", kPortMode, VERR_BADNAME},
    };
    for (const auto& r : refusals) {
      EXPECT_EQ(vufs_open(r.path, r.mode, 0, nullptr, nullptr), nullptr) << r.path;
      EXPECT_EQ(verr_get(), r.code) << r.path;
    }
    EXPECT_TRUE(vufs_remove("/sys/iocp/tport_named"));
  });
}

TEST(Fsiocp, ListingStatAndRemove) {
  run_on_vthread([] {
    port_file anon("/sys/iocp/.x"), named("/sys/iocp/tport_list");
    ASSERT_TRUE(anon.f && named.f);
    vhandle listing = vufs_open("/sys/iocp/", VUFS_READ, 0, nullptr, nullptr);
    ASSERT_NE(listing, nullptr);
    const std::string text = read_all(listing);
    vufs_close(listing);
    EXPECT_NE(text.find(".,0,0,0,0,0;"), std::string::npos) << text;
    EXPECT_NE(text.find("tport_list,0,0,0,0,0;"), std::string::npos) << text;

    vufs_attr at{};
    ASSERT_TRUE(vufs_stat("/sys/iocp/", &at));
    EXPECT_EQ(at.flags, 0xA000000u);
    ASSERT_TRUE(vufs_stat("/sys/iocp/tport_list", &at));
    EXPECT_EQ(at.flags, VUFS_ATTR_FILE);
    EXPECT_FALSE(vufs_stat("/sys/iocp/.x", &at));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);
    EXPECT_FALSE(vufs_remove("/sys/iocp/.x"));
    EXPECT_EQ(verr_get(), VERR_NOTSUP);

    // The port outlives its last file until removed; removal unlinks it, so
    // a second remove is a no-op and a new open makes a new port.
    const vhandle before = named.owner();
    vufs_close(named.f);
    named.f = vufs_open("/sys/iocp/tport_list", VUFS_WRITE | VUFS_SHARE_WRITE, 0, nullptr, nullptr);
    ASSERT_NE(named.f, nullptr);
    EXPECT_EQ(named.owner(), before);
    vhandle iocb = viocb_create();
    ASSERT_TRUE(viocb_begin(iocb, nullptr));
    EXPECT_EQ(put(named.f, iocb), 0);
    EXPECT_TRUE(vufs_remove("/sys/iocp/tport_list"));
    EXPECT_TRUE(vufs_remove("/sys/iocp/tport_list"));
    EXPECT_FALSE(vufs_stat("/sys/iocp/tport_list", &at));
    EXPECT_EQ(verr_get(), VERR_NOTFOUND);
    verr_t result = 0;
    EXPECT_EQ(viocb_wait(iocb, 0, &result), 0);
    EXPECT_EQ(result, VERR_GONE);
    EXPECT_EQ(refs(iocb), 1);
    EXPECT_EQ(put(named.f, iocb), VERR_GONE);  // its file lost the port
    vobj_release(iocb);
  });
}

TEST(Fsiocp, ReadFormsAndTimeouts) {
  run_on_vthread([] {
    port_file p("/sys/iocp/.read");
    ASSERT_TRUE(p.f);
    char small[8];
    uint32_t len = 8;
    ASSERT_EQ(set_u32(p.f, VIOCP_OPT_READ_TIMEOUT, 0), 0);
    EXPECT_FALSE(vufs_read(p.f, small, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_PENDING);
    len = 7;
    EXPECT_FALSE(vufs_read(p.f, small, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);

    // The caller's time-out wins over the port's.
    ASSERT_EQ(set_u32(p.f, VIOCP_OPT_READ_TIMEOUT, VTIMEOUT_INFINITE), 0);
    uint32_t short_wait = 20;
    len = 8;
    EXPECT_FALSE(vufs_read(p.f, small, &len, &short_wait, nullptr));
    EXPECT_EQ(verr_get(), VERR_TIMEOUT);

    // With an iocb an empty port ends the read instead of leaving it pending.
    vhandle reader = viocb_create();
    uint32_t no_wait = 0;
    len = 8;
    EXPECT_FALSE(vufs_read(p.f, small, &len, &no_wait, reader));
    verr_t result = 0;
    EXPECT_EQ(viocb_wait(reader, 0, &result), 0);
    EXPECT_EQ(result, VERR_TIMEOUT);
    vobj_release(reader);

    vhandle io[3] = {viocb_create(), viocb_create(), viocb_create()};
    for (vhandle h : io) ASSERT_EQ(put(p.f, h), 0);
    EXPECT_EQ(pending(p.f), 3u);
    EXPECT_EQ(refs(io[0]), 2);

    vhandle first = nullptr;
    len = 8;
    ASSERT_TRUE(vufs_read(p.f, &first, &len, nullptr, nullptr));
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(first, io[0]);
    vobj_release(first);  // the queue's reference, now the reader's

    const std::vector<vhandle> rest = drain(p.f);
    EXPECT_EQ(rest, (std::vector<vhandle>{io[1], io[2]}));
    for (vhandle h : rest) vobj_release(h);
    for (vhandle h : io) {
      EXPECT_EQ(refs(h), 1);
      vobj_release(h);
    }
  });
}

TEST(Fsiocp, WritesRespectCapacityClosedFlagAndLeaveRefusedIocbsAlone) {
  run_on_vthread([] {
    port_file p("/sys/iocp/.write");
    ASSERT_TRUE(p.f);
    vhandle a = viocb_create(), b = viocb_create(), c = viocb_create();
    ASSERT_EQ(set_u32(p.f, VIOCP_OPT_CAPACITY, 1), 0);
    ASSERT_EQ(put(p.f, a), 0);
    EXPECT_EQ(put(p.f, b), VERR_FULL);
    EXPECT_EQ(refs(b), 1);

    // A refused list write leaves every node where it was, with its references.
    vlist list;
    vlist_init(&list);
    vlist_push_back(&list, &vobj_header(b)->member);
    vlist_push_back(&list, &vobj_header(c)->member);
    uint32_t len = sizeof list;
    EXPECT_FALSE(vufs_write(p.f, &list, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_FULL);
    EXPECT_EQ(list.next, &vobj_header(b)->member);
    EXPECT_EQ(list.prev, &vobj_header(c)->member);
    EXPECT_EQ(refs(b), 1);
    EXPECT_EQ(refs(c), 1);

    const uint8_t unbounded = VIOCP_PUT_UNBOUNDED;
    EXPECT_TRUE(vufs_write(p.f, &list, &len, const_cast<uint8_t*>(&unbounded), nullptr));
    EXPECT_EQ(len, 16u);
    EXPECT_TRUE(vlist_empty(&list));
    EXPECT_EQ(pending(p.f), 3u);

    ASSERT_EQ(set_u8(p.f, VIOCP_OPT_CLOSED, 1), 0);
    EXPECT_EQ(put(p.f, a, &unbounded), VERR_CLOSED);
    EXPECT_EQ(refs(a), 2);  // only the queue's from the first put

    vhandle not_iocb = p.f;
    EXPECT_EQ(put(p.f, not_iocb), VERR_INVAL);
    len = 4;
    EXPECT_FALSE(vufs_write(p.f, &a, &len, nullptr, nullptr));
    EXPECT_EQ(verr_get(), VERR_INVAL);

    for (vhandle h : drain(p.f)) vobj_release(h);
    for (vhandle h : {a, b, c}) {
      EXPECT_EQ(refs(h), 1);
      vobj_release(h);
    }
  });
}

TEST(Fsiocp, Options) {
  run_on_vthread([] {
    port_file p("/sys/iocp/.opts");
    ASSERT_TRUE(p.f);
    struct {
      uint32_t code;
      uint32_t len;
      const char* text;  // none: expect the code
      verr_t code_or_zero;
    } const names[] = {
        {0x80000000u, 32, "worker ref", 0},
        {0x80000001u, 32, "read timeout", 0},
        {0x80000002u, 32, "pending number", 0},
        {0x80000001u, 4, "read", 0},
        {0x80000003u, 32, nullptr, VERR_NOTFOUND},
    };
    for (const auto& n : names) {
      char buf[32] = {};
      uint32_t len = n.len;
      const bool ok = vufs_getopt(p.f, n.code, buf, &len);
      if (n.text) {
        ASSERT_TRUE(ok) << n.code;
        EXPECT_EQ(std::string(buf, len), n.text);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(verr_get(), n.code_or_zero);
      }
    }

    uint32_t v = 0, len = 4;
    ASSERT_TRUE(vufs_getopt(p.f, VIOCP_OPT_READ_TIMEOUT, &v, &len));
    EXPECT_EQ(v, VTIMEOUT_INFINITE);
    ASSERT_EQ(set_u32(p.f, VIOCP_OPT_CAPACITY, 0x20000), 0);
    ASSERT_TRUE(vufs_getopt(p.f, VIOCP_OPT_CAPACITY, &v, &len));
    EXPECT_EQ(v, 0x20000u);
    vhandle w = reinterpret_cast<vhandle>(1);
    len = 8;
    ASSERT_TRUE(vufs_getopt(p.f, VIOCP_OPT_WORKER, &w, &len));
    EXPECT_EQ(w, nullptr);

    struct {
      bool set;
      uint32_t code;
      uint32_t len;
      verr_t code_expected;
    } const refusals[] = {
        {false, VIOCP_OPT_READ_TIMEOUT, 2, VERR_TOOSMALL},
        {false, VIOCP_OPT_WORKER, 4, VERR_TOOSMALL},
        {false, 9, 8, VERR_NOTFOUND},
        {true, 0x80000001u, 4, VERR_NOTSUP},
        {true, VIOCP_OPT_PENDING, 4, VERR_NOTSUP},
        {true, VIOCP_OPT_WORKER, 8, VERR_INVAL},  // the value is not a worker
        {true, VIOCP_OPT_READ_TIMEOUT, 3, VERR_INVAL},
        {true, VIOCP_OPT_CLOSED, 0, VERR_INVAL},
        {true, 9, 8, VERR_NOTFOUND},
    };
    for (const auto& r : refusals) {
      uint64_t value = reinterpret_cast<uintptr_t>(p.f);
      uint32_t l = r.len;
      const bool ok = r.set ? vufs_setopt(p.f, r.code, &value, &l) : vufs_getopt(p.f, r.code, &value, &l);
      EXPECT_FALSE(ok) << r.set << " " << r.code;
      EXPECT_EQ(verr_get(), r.code_expected) << r.set << " " << r.code;
    }
  });
}

// The completion of a dying port's iocbs is delivered: an iocb with a port of
// its own arrives there with -5.
TEST(Fsiocp, DyingPortCompletesQueuedIocbsWithGone) {
  run_on_vthread([] {
    port_file other("/sys/iocp/.other");
    ASSERT_TRUE(other.f);
    vhandle waited = viocb_create(), routed = viocb_create();
    ASSERT_EQ(viocb_set_port(routed, other.f), 0);
    {
      port_file dying("/sys/iocp/.dying");
      ASSERT_TRUE(dying.f);
      for (vhandle h : {waited, routed}) {
        ASSERT_TRUE(viocb_begin(h, nullptr));
        ASSERT_EQ(put(dying.f, h), 0);
      }
    }
    verr_t result = 0;
    EXPECT_EQ(viocb_wait(waited, 0, &result), 0);
    EXPECT_EQ(result, VERR_GONE);
    EXPECT_EQ(refs(waited), 1);
    const std::vector<vhandle> delivered = drain(other.f);
    ASSERT_EQ(delivered, std::vector<vhandle>{routed});
    EXPECT_EQ(viocb_fields(routed)->result, VERR_GONE);
    vobj_release(routed);  // the other port's reference
    vobj_release(waited);
    vobj_release(routed);
  });
}

// A port abandoned with queued iocbs that name it as their completion port
// (each holds the port's file, the port's queue holds each) is freed with
// them when its file is closed; an iocb that somebody else still holds
// survives, without its port.
TEST(Fsiocp, AbandonedPortWithIocbsNamingItIsFreed) {
  run_on_vthread([] {
    freed_iocbs = 0;
    const size_t before = anonymous_ports();
    vhandle f = vufs_open("/sys/iocp/.abandoned", kPortMode, 0, nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(anonymous_ports(), before + 1);
    vhandle kept = nullptr;
    for (int i = 0; i < 3; ++i) {
      vhandle io = viocb_create();
      viocb* b = viocb_fields(io);
      b->out_buf = &freed_iocbs;
      b->buf_free = count_freed;
      ASSERT_EQ(viocb_set_port(io, f), 0);
      ASSERT_TRUE(viocb_begin(io, nullptr));
      ASSERT_TRUE(viocb_complete(io, 0));  // delivered to its own port
      if (i == 0)
        kept = io;
      else
        vobj_release(io);
    }
    EXPECT_EQ(pending(f), 3u);
    EXPECT_TRUE(vufs_close(f));
    EXPECT_EQ(freed_iocbs.load(), 2);
    EXPECT_EQ(anonymous_ports(), before);
    EXPECT_EQ(refs(kept), 1);
    EXPECT_EQ(viocb_port(kept), nullptr);
    vobj_release(kept);
    EXPECT_EQ(freed_iocbs.load(), 3);
  });
}

}  // namespace
