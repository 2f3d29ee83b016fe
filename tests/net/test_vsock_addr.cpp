// The socket address record: parsing (good and malformed texts), the text
// form, and resolution of numeric and local names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "io/viocb.h"
#include "net/vsock.h"

namespace {

// A failed format shows as "<fail>", so the comparison prints it rather than an unset buffer.
std::string format(const vsock_addr& a) {
  char buf[64];
  return vsock_addr_format(&a, buf, sizeof buf) >= 0 ? buf : "<fail>";
}

// Swaps the two bytes of port_be, which yields host order on a little-endian machine: 0x901F
// becomes 0x1F90, that is 8080. The 0x901F check below rests on the same byte order.
uint16_t port_of(const vsock_addr& a) { return static_cast<uint16_t>((a.port_be >> 8) | (a.port_be << 8)); }

TEST(VsockAddr, ParsesAndFormatsBackTheAddress) {
  struct row {
    const char* text;
    uint8_t ipv6, scope;
    uint16_t port;
    const char* formatted;
  };
  // With no port the port is 0. The scope comes from "%n", and 255 is the largest. The formatted
  // text has no port or brackets, lowercases hex and shortens one run of zeros.
  const row rows[] = {
      {"10.0.0.1:8080", 0, 0, 8080, "10.0.0.1"},
      {"127.0.0.1", 0, 0, 0, "127.0.0.1"},
      {"255.255.255.255:65535", 0, 0, 65535, "255.255.255.255"},
      {"[fe80::1%3]:443", 1, 3, 443, "fe80::1%3"},
      {"::1", 1, 0, 0, "::1"},
      {"[::1]:0", 1, 0, 0, "::1"},
      {"2001:db8:0:0:1:0:0:1", 1, 0, 0, "2001:db8::1:0:0:1"},  // the first run of zeros shortens
      {"1::", 1, 0, 0, "1::"},
      {"::", 1, 0, 0, "::"},
      {"1:2:3:4:5:6:7:8", 1, 0, 0, "1:2:3:4:5:6:7:8"},
      {"FE80::ABCD%255", 1, 255, 0, "fe80::abcd%255"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    vsock_addr a{};
    ASSERT_TRUE(vsock_addr_parse(r.text, &a));
    EXPECT_EQ(a.ipv6, r.ipv6);
    EXPECT_EQ(a.scope, r.scope);
    EXPECT_EQ(port_of(a), r.port);
    EXPECT_EQ(format(a), r.formatted);
  }
  vsock_addr a{};
  ASSERT_TRUE(vsock_addr_parse("10.0.0.1:8080", &a));
  const uint8_t wire[4] = {10, 0, 0, 1};
  EXPECT_EQ(std::memcmp(a.bytes, wire, 4), 0);
  EXPECT_EQ(a.port_be, 0x901F);  // 8080 in network order
}

TEST(VsockAddr, RefusesMalformedTexts) {
  const char* bad[] = {
      "",           "10.0.0.1:65536", "10.0.0.1:70000", "1.2.3",     "1.2.3.4.5",     "1.2.3.256",
      "[::1",       "fe80::1%",       "fe80::1%256",    "10.0.0.1x", "10.0.0.1:80x",  "10.0.0.1:",
      "[::1]x",     "[::1]:",         "::1:80:",        "1..2.3",    "abc",           "[]:80",
      "10.0.0.1:-1", "[::1]:99999",   "1.2.3.4:+80",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    vsock_addr a;
    // The 0xAB filling lets the ipv6 check show that a refused text leaves the record unwritten.
    std::memset(&a, 0xAB, sizeof a);
    EXPECT_FALSE(vsock_addr_parse(text, &a));
    EXPECT_EQ(verr_get(), VERR_BADADDR);
    EXPECT_EQ(a.ipv6, 0xAB);  // untouched
  }
}

TEST(VsockAddr, FormatRefusesAShortBuffer) {
  vsock_addr a{};
  ASSERT_TRUE(vsock_addr_parse("192.168.100.200", &a));
  char buf[8];
  EXPECT_EQ(vsock_addr_format(&a, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(VsockAddr, ResolvesNumericHostsAndLocalNames) {
  vsock_addr a{};
  // 0x5000 is 80 in network order read on a little-endian host, as port_of does.
  a.port_be = 0x5000;  // 80, kept when the answer has no port
  ASSERT_TRUE(vsock_resolve("127.0.0.1", &a, nullptr));
  EXPECT_EQ(format(a), "127.0.0.1");
  EXPECT_EQ(a.port_be, 0x5000);

  vhandle iocb = viocb_create();
  ASSERT_NE(iocb, nullptr);
  vsock_addr b{};
  // With an iocb the call returns at once and the outcome arrives through viocb_wait. result
  // starts at 1 so that a wait which writes nothing is seen.
  ASSERT_TRUE(vsock_resolve("localhost", &b, iocb));
  verr_t result = 1;
  ASSERT_EQ(viocb_wait(iocb, 0, &result), 0);
  EXPECT_EQ(result, 0);
  const std::string text = format(b);
  EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
  EXPECT_EQ(viocb_fields(iocb)->out_buf, &b);
  EXPECT_EQ(viocb_fields(iocb)->out_len, 20u);

  EXPECT_FALSE(vsock_resolve("", &b, nullptr));
  // A label over 63 characters fails inside the resolver, before any query
  // could leave the machine.
  const std::string unsendable = std::string(70, 'x') + ".example";
  // The failure is reported both ways: the call returns false with VERR_SYSTEM, and the iocb
  // completes with the same code.
  EXPECT_FALSE(vsock_resolve(unsendable.c_str(), &b, iocb));
  EXPECT_EQ(verr_get(), VERR_SYSTEM);
  ASSERT_EQ(viocb_wait(iocb, 0, &result), 0);
  EXPECT_EQ(result, VERR_SYSTEM);
  vobj_release(iocb);
}

}  // namespace
