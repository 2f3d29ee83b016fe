// The TLS socket driver: the shared engine with mbedTLS between the
// requests and the system socket (contract in net/vsock_drivers.h).
//
// The handshake, reads and writes run on the engine thread, through
// non-blocking bio callbacks on the system socket; a would-block there
// becomes mbedTLS's want-read/want-write and the engine's pending. The
// configuration's random generator is shared by every connection that uses
// it, so it is called under the configuration's own lock.
//
// The configuration speaks TLS 1.2 or later (RFC 8996) and offers only
// suites with an ephemeral key exchange, so a recorded session cannot be
// read later with the server's key. A host name that is an IP address is
// checked against the certificate's IP address entries (mbedTLS compares
// names only): the session fails with -39 unless one equals the address.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/ssl_internal.h>  // mbedtls_ssl_flush_output: sends a record kept half sent
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "net/stream_engine.h"
#include "net/vsock.h"
#include "net/vsock_drivers.h"
#include "platform/pal_socket.h"

struct vsock_tls_config {
  mbedtls_ssl_config conf;
  mbedtls_x509_crt ca;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  std::mutex rng_lock;
  std::vector<int> suites;  // the suites offered, 0-terminated; conf points into it
};

namespace {

constexpr uint32_t kMaxHostName = 255;

// A connection's TLS state: what the options set, then the session.
struct tls_state {
  vsock_tls_config* cfg = nullptr;
  std::string host;
  vsock_addr ip{};          // host as an address
  bool host_is_ip = false;  // host names an address: checked against IP entries
  mbedtls_ssl_context ssl;
  bool set_up = false;      // ssl holds a session being made or made
  bool open = false;        // the handshake succeeded
  verr_t bio_error = 0;     // the system socket's code behind a bio failure
  // A record that mbedTLS holds half sent: its payload bytes of the current
  // write (the write goes on with the same bytes), or, once the write was
  // cut, owed (the record is ours and goes before anything else).
  size_t held = 0;
  bool owed = false;
  stream_conn* conn = nullptr;
};

int locked_rng(void* p, unsigned char* out, size_t len) {
  auto* cfg = static_cast<vsock_tls_config*>(p);
  std::lock_guard g(cfg->rng_lock);
  return mbedtls_ctr_drbg_random(&cfg->drbg, out, len);
}

tls_state* state_of(stream_conn* c) {
  void*& slot = stream_conn_transport_state(c);
  if (!slot) {
    auto* st = new (std::nothrow) tls_state;
    if (!st) return nullptr;
    st->conn = c;
    slot = st;
  }
  return static_cast<tls_state*>(slot);
}

int bio_send(void* p, const unsigned char* buf, size_t len) {
  auto* st = static_cast<tls_state*>(p);
  const int64_t n = pal_socket_send(stream_conn_fd(st->conn), buf, len);
  if (n >= 0) return static_cast<int>(n);
  if (n == VERR_PENDING) return MBEDTLS_ERR_SSL_WANT_WRITE;
  st->bio_error = static_cast<verr_t>(n);
  return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* p, unsigned char* buf, size_t len) {
  auto* st = static_cast<tls_state*>(p);
  const int64_t n = pal_socket_recv(stream_conn_fd(st->conn), buf, len);
  if (n >= 0) return static_cast<int>(n);
  if (n == VERR_PENDING) return MBEDTLS_ERR_SSL_WANT_READ;
  st->bio_error = static_cast<verr_t>(n);
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The code for an mbedTLS failure of st's session.
verr_t code_of(tls_state* st, int rc) {
  switch (rc) {
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE: return VERR_PENDING;
    case MBEDTLS_ERR_X509_CERT_VERIFY_FAILED: return VERR_ACCESS;
    case MBEDTLS_ERR_NET_SEND_FAILED:
    case MBEDTLS_ERR_NET_RECV_FAILED: return st->bio_error ? st->bio_error : VERR_SYSTEM;
    default: return VERR_PROTOCOL;
  }
}

verr_t tls_prepare(stream_conn* c) {
  tls_state* st = state_of(c);
  if (!st) return VERR_NOMEM;
  if (!st->cfg || st->host.empty()) return VERR_INVAL;
  if (st->set_up) mbedtls_ssl_free(&st->ssl);  // what a failed connect left
  mbedtls_ssl_init(&st->ssl);
  st->held = 0;
  st->owed = false;
  st->set_up = true;
  // An address is never matched against names: the IP entries are checked
  // once the handshake has verified the chain.
  st->host_is_ip = vsock_addr_parse(st->host.c_str(), &st->ip);
  if (mbedtls_ssl_setup(&st->ssl, &st->cfg->conf) != 0 ||
      mbedtls_ssl_set_hostname(&st->ssl, st->host_is_ip ? nullptr : st->host.c_str()) != 0)
    return VERR_NOMEM;
  mbedtls_ssl_set_bio(&st->ssl, st, bio_send, bio_recv, nullptr);
  return 0;
}

// The certificate's subjectAltName extension lists an iPAddress entry equal
// to addr. Walks the DER (RFC 5280): Certificate ::= SEQUENCE {
// tbsCertificate SEQUENCE { ..., extensions [3] EXPLICIT Extensions }, ...},
// Extensions ::= SEQUENCE OF Extension { extnID, critical BOOLEAN DEFAULT
// FALSE, extnValue OCTET STRING }, the value of 2.5.29.17 being a SEQUENCE
// OF GeneralName, iPAddress [7]. (The session's copy of the peer's
// certificate keeps its raw form but not the parsed extension block.)
bool names_address(const mbedtls_x509_crt* crt, const vsock_addr& addr) {
  if (!crt || crt->raw.p == nullptr) return false;
  const size_t want = addr.ipv6 ? 16 : 4;
  unsigned char* p = crt->raw.p;
  const unsigned char* end = p + crt->raw.len;
  size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
  if (mbedtls_asn1_get_tag(&p, p + len, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
  end = p + len;  // the tbsCertificate's fields
  for (;;) {      // every step consumes a tag and a length
    if (p >= end) return false;
    const unsigned char tag = *p++;
    if (mbedtls_asn1_get_len(&p, end, &len) != 0) return false;
    if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 3)) break;
    p += len;
  }
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
  end = p + len;
  while (p < end) {  // every step consumes at least one tag and length
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
    const unsigned char* ext_end = p + len;
    mbedtls_asn1_buf oid{};
    if (mbedtls_asn1_get_tag(&p, ext_end, &oid.len, MBEDTLS_ASN1_OID) != 0) return false;
    oid.p = p;
    p += oid.len;
    int critical = 0;
    if (p < ext_end && *p == MBEDTLS_ASN1_BOOLEAN && mbedtls_asn1_get_bool(&p, ext_end, &critical) != 0) return false;
    if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_OCTET_STRING) != 0) return false;
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) != 0) {
      p = const_cast<unsigned char*>(ext_end);
      continue;
    }
    const unsigned char* names_end = p + len;
    if (mbedtls_asn1_get_tag(&p, names_end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) return false;
    while (p < names_end) {
      const unsigned char tag = *p++;
      if (mbedtls_asn1_get_len(&p, names_end, &len) != 0) return false;
      if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && len == want && std::memcmp(p, addr.bytes, want) == 0)
        return true;
      p += len;
    }
    return false;  // one subjectAltName only
  }
  return false;
}

verr_t tls_start(stream_conn* c) {
  tls_state* st = state_of(c);
  const int rc = mbedtls_ssl_handshake(&st->ssl);
  if (rc != 0) return code_of(st, rc);
  // Verification is required by the configuration; checked again so that a
  // configuration changed behind our back never lets a bad peer through.
  if (mbedtls_ssl_get_verify_result(&st->ssl) != 0) return VERR_ACCESS;
  if (st->host_is_ip && !names_address(mbedtls_ssl_get_peer_cert(&st->ssl), st->ip)) return VERR_ACCESS;
  st->open = true;
  return 0;
}

// As many records as are there and fit: one record per request would cost a
// trip through the connection for every 16 KiB. What ends the run (no more
// bytes, the close, a failure) shows again on the next call when bytes came.
int64_t tls_recv(stream_conn* c, void* buf, size_t len) {
  tls_state* st = state_of(c);
  auto* out = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < len) {  // every pass takes at least one byte
    const int rc = mbedtls_ssl_read(&st->ssl, out + got, len - got);
    if (rc > 0) {
      got += static_cast<size_t>(rc);
      continue;
    }
    if (got > 0) break;
    if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    return code_of(st, rc);
  }
  return static_cast<int64_t>(got);
}

verr_t tls_flush(stream_conn* c) {
  tls_state* st = state_of(c);
  if (!st->owed) return 0;
  if (const int rc = mbedtls_ssl_flush_output(&st->ssl); rc != 0) return code_of(st, rc);
  st->owed = false;
  return 0;
}

// mbedTLS sends a record whole or keeps it: a record that did not go at
// once is sent by the next write call, which must offer the same bytes and
// is then answered with their count.
int64_t tls_send(stream_conn* c, const void* buf, size_t len) {
  tls_state* st = state_of(c);
  if (verr_t rc = tls_flush(c); rc != 0) return rc;
  const int rc = mbedtls_ssl_write(&st->ssl, static_cast<const unsigned char*>(buf), len);
  if (rc >= 0) {
    st->held = 0;
    return rc;
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_WRITE && st->ssl.out_left > 0 && st->held == 0) {
    const int payload = mbedtls_ssl_get_max_out_record_payload(&st->ssl);
    st->held = payload > 0 ? std::min(len, static_cast<size_t>(payload)) : len;
  }
  return code_of(st, rc);
}

size_t tls_held(stream_conn* c) { return state_of(c)->held; }

size_t tls_cut(stream_conn* c) {
  tls_state* st = state_of(c);
  const size_t n = st->held;
  st->held = 0;
  st->owed = n > 0;
  return n;
}

void tls_shutdown(stream_conn* c) {
  auto* st = static_cast<tls_state*>(stream_conn_transport_state(c));
  if (st && st->open) mbedtls_ssl_close_notify(&st->ssl);  // best effort; a full socket drops it
}

void tls_release(stream_conn* c) {
  auto* st = static_cast<tls_state*>(stream_conn_transport_state(c));
  if (!st) return;
  if (st->set_up) mbedtls_ssl_free(&st->ssl);
  delete st;
}

constexpr stream_transport kTls{tls_prepare, tls_start, tls_recv,  tls_send, tls_shutdown,
                                tls_release, tls_held,  tls_cut,   tls_flush};

// ---- option hooks ---------------------------------------------------------------

struct option_io {
  const void* in;
  void* out;
  uint32_t* len;
};

// Runs fn on s's TLS state under the connection's lock.
verr_t with_state(vsock* s, verr_t (*fn)(tls_state*, option_io*), option_io io) {
  stream_conn* c = stream_conn_of(s);
  if (!c) return VERR_NOMEM;
  struct arg {
    verr_t (*fn)(tls_state*, option_io*);
    option_io* io;
  } a{fn, &io};
  return stream_conn_locked(
      c,
      [](stream_conn* c, void* p) -> verr_t {
        auto* a = static_cast<arg*>(p);
        tls_state* st = state_of(c);
        return st ? a->fn(st, a->io) : VERR_NOMEM;
      },
      &a);
}

verr_t get_config(vsock* s, void* out8) {
  return with_state(s, [](tls_state* st, option_io* io) -> verr_t {
    std::memcpy(io->out, &st->cfg, 8);
    return 0;
  }, {nullptr, out8, nullptr});
}

verr_t set_config(vsock* s, const void* in8) {
  return with_state(s, [](tls_state* st, option_io* io) -> verr_t {
    if (st->set_up) return VERR_BADSTATE;
    vsock_tls_config* cfg;
    std::memcpy(&cfg, io->in, 8);
    if (!cfg) return VERR_INVAL;
    st->cfg = cfg;
    return 0;
  }, {in8, nullptr, nullptr});
}

verr_t get_host(vsock* s, void* buf, uint32_t* len) {
  return with_state(s, [](tls_state* st, option_io* io) -> verr_t {
    if (*io->len < st->host.size()) return VERR_TOOSMALL;
    std::memcpy(io->out, st->host.data(), st->host.size());
    *io->len = static_cast<uint32_t>(st->host.size());
    return 0;
  }, {nullptr, buf, len});
}

verr_t set_host(vsock* s, const void* buf, uint32_t* len) {
  return with_state(s, [](tls_state* st, option_io* io) -> verr_t {
    if (st->set_up) return VERR_BADSTATE;
    const auto* text = static_cast<const char*>(io->in);
    const uint32_t n = text ? static_cast<uint32_t>(strnlen(text, *io->len)) : 0;
    if (n == 0 || n > kMaxHostName) return VERR_INVAL;
    st->host.assign(text, n);
    *io->len = n;
    return 0;
  }, {buf, nullptr, len});
}

}  // namespace

verr_t vsock_tls_driver_create(vsock_driver** out) {
  if (!out) return VERR_INVAL;
  auto* d = new (std::nothrow) vsock_driver{};
  if (!d) return VERR_NOMEM;
  stream_engine* e;
  if (verr_t rc = stream_engine_create(&kTls, &e); rc != 0) {
    delete d;
    return rc;
  }
  stream_engine_fill(d, e);
  d->set_lower = nullptr;  // a taken-over socket would need the server's side of the handshake
  d->get_config = get_config;
  d->set_config = set_config;
  d->get_host_name = get_host;
  d->set_host_name = set_host;
  *out = d;
  return 0;
}

verr_t vsock_tls_config_create(const char* ca_file, vsock_tls_config** out) {
  if (!ca_file || !*ca_file || !out) return VERR_INVAL;
  auto* cfg = new (std::nothrow) vsock_tls_config;
  if (!cfg) return VERR_NOMEM;
  mbedtls_ssl_config_init(&cfg->conf);
  mbedtls_x509_crt_init(&cfg->ca);
  mbedtls_entropy_init(&cfg->entropy);
  mbedtls_ctr_drbg_init(&cfg->drbg);
  static const unsigned char kPersonal[] = "vsock tls client";
  verr_t rc = 0;
  const int parsed = mbedtls_x509_crt_parse_file(&cfg->ca, ca_file);
  if (parsed == MBEDTLS_ERR_PK_FILE_IO_ERROR || parsed == MBEDTLS_ERR_X509_FILE_IO_ERROR)
    rc = VERR_NOTFOUND;
  else if (parsed < 0 || cfg->ca.version == 0)
    rc = VERR_PROTOCOL;
  else if (mbedtls_ctr_drbg_seed(&cfg->drbg, mbedtls_entropy_func, &cfg->entropy, kPersonal, sizeof kPersonal) != 0)
    rc = VERR_SYSTEM;
  else if (mbedtls_ssl_config_defaults(&cfg->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) != 0)
    rc = VERR_NOMEM;
  if (rc != 0) {
    vsock_tls_config_destroy(cfg);
    return rc;
  }
  // TLS 1.2 or later, and forward secrecy: ephemeral (EC)DH key exchanges only.
  mbedtls_ssl_conf_min_version(&cfg->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; ++id) {
    const mbedtls_ssl_ciphersuite_t* cs = mbedtls_ssl_ciphersuite_from_id(*id);
    if (!cs || cs->cipher == MBEDTLS_CIPHER_NULL || cs->max_minor_ver < MBEDTLS_SSL_MINOR_VERSION_3) continue;
    if (cs->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_ECDSA || cs->key_exchange == MBEDTLS_KEY_EXCHANGE_ECDHE_RSA ||
        cs->key_exchange == MBEDTLS_KEY_EXCHANGE_DHE_RSA)
      cfg->suites.push_back(*id);
  }
  cfg->suites.push_back(0);
  mbedtls_ssl_conf_ciphersuites(&cfg->conf, cfg->suites.data());
  mbedtls_ssl_conf_authmode(&cfg->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&cfg->conf, &cfg->ca, nullptr);
  mbedtls_ssl_conf_rng(&cfg->conf, locked_rng, cfg);
  *out = cfg;
  return 0;
}

void vsock_tls_config_destroy(vsock_tls_config* cfg) {
  if (!cfg) return;
  mbedtls_ssl_config_free(&cfg->conf);
  mbedtls_x509_crt_free(&cfg->ca);
  mbedtls_ctr_drbg_free(&cfg->drbg);
  mbedtls_entropy_free(&cfg->entropy);
  delete cfg;
}
