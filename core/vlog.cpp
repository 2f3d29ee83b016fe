/*
 * Formats diagnostic lines into records taken from the installed sink's fixed pool and queues them
 * oldest first for a reader, which copies each out with vlog_sink_take and returns its record to
 * the pool. Callers reach the sink through a shared_ptr copied under the install lock, so a sink
 * removed during a print or take is freed only after that call drops its copy. The sink's mutex
 * guards both lists; formatting runs outside it.
 */
#include "core/vlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/vsync.h"
#include "core/vtime.h"
#include "fs/fsrtc.h"
#include "fs/vufs.h"

std::atomic<uint8_t> vlog_level{0};

namespace {

// Indexed by level 0 to 6; the level check in vlog_print keeps the index in range.
constexpr char kLetters[] = "NFEWIVD";

struct sink {
  sink() { vmutex_create(&lock); }
  ~sink() { vobj_release(lock); }
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
  vhandle lock = nullptr;  // vmutex guarding both lists
  std::unique_ptr<vlog_line[]> lines;
  vlist free_pool;
  vlist finished;
};

vmutex_static install_lock;
std::shared_ptr<sink> current;  // guarded by install_lock

std::shared_ptr<sink> active() {
  vmutex_hold g(install_lock.get());
  return current;
}

// Seconds and nanoseconds (local time) from the clock device; zero before
// the device exists. The kept handle is used rather than a path open, so a
// line logged under the registry lock (a type destroyed with mounts) does
// not need that lock again. Logging leaves the caller's error slot as it was.
void clock_now(uint32_t* sec, uint32_t* ns) {
  *sec = *ns = 0;
  vhandle f = vrtc_handle();
  if (!f) return;
  uint8_t v[8];
  uint32_t len = sizeof v;
  const verr_t saved = verr_get();
  const bool ok = vufs_read(f, v, &len, nullptr, nullptr);
  verr_set(saved);
  if (!ok || len != sizeof v) return;
  std::memcpy(sec, v, 4);
  std::memcpy(ns, v + 4, 4);
}

}  // namespace

void vlog_print(uint8_t module, uint8_t flag, uint8_t level, const char* fmt, ...) {
  if ((module & 0x80) || level > 6 || !fmt) return;
  std::shared_ptr<sink> s = active();
  if (!s) return;
  vlog_line* line;
  {
    vmutex_hold g(s->lock);
    if (vlist_empty(&s->free_pool)) return;
    line = vlist_entry(s->free_pool.next, &vlog_line::link);
    vlist_unlink(&line->link);
  }
  // The first 32 bytes are left for the fixed-width head "YYYY-MM-DD hh:mm:ss.uuuuuu MM L ",
  // copied in once the text is done.
  char* text = line->text + 32;
  va_list ap;
  va_start(ap, fmt);
  // At most 166 characters plus the terminator fit: 32 + 167 stays inside the 200-byte record,
  // while n reports the full untruncated length.
  const int n = std::vsnprintf(text, VLOG_TEXT_MAX + 1, fmt, ap);
  va_end(ap);
  if (n < 0) {
    vmutex_hold g(s->lock);
    vlist_push_back(&s->free_pool, &line->link);
    return;
  }
  uint32_t len = static_cast<uint32_t>(n);
  // Example: a 200-character message leaves 166 written, len becomes 166, its last three turn into
  // "...", and the CR LF lands at text[166] and text[167].
  if (len > VLOG_TEXT_MAX) {
    len = VLOG_TEXT_MAX;
    std::memcpy(text + VLOG_TEXT_MAX - 3, "...", 3);
  }
  text[len] = '\r';
  text[len + 1] = '\n';
  // 32 head bytes, the text and CR LF; no terminator is kept, so a 166-byte text gives 200.
  line->length = static_cast<uint16_t>(len + 34);

  uint32_t sec, ns;
  clock_now(&sec, &ns);
  vtime_tm tm{};
  vtime_to_tm(&sec, &tm);
  char head[96];
  // Microseconds come from ns; module numbers above 99 print as 99 so the field stays two digits
  // wide.
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06d %02d %c ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ns / 1000 % 1000000),
                module >= 99 ? 99 : module, kLetters[level]);
  std::memcpy(line->text, head, 32);
  line->flag = flag;
  line->level = level;
  vmutex_hold g(s->lock);
  vlist_push_back(&s->finished, &line->link);
}

verr_t vlog_sink_install(uint32_t pool_size) {
  auto s = std::make_shared<sink>();
  if (!s->lock) return VERR_NOMEM;
  // With pool_size 0 the sink still installs, but every print is dropped for an empty pool.
  s->lines.reset(new (std::nothrow) vlog_line[pool_size]);
  if (!s->lines) return VERR_NOMEM;
  vlist_init(&s->free_pool);
  vlist_init(&s->finished);
  for (uint32_t i = 0; i < pool_size; ++i) vlist_push_back(&s->free_pool, &s->lines[i].link);
  vmutex_hold g(install_lock.get());
  // The new sink is built before taking the lock and discarded here when one is already installed.
  if (current) return VERR_BUSY;
  current = std::move(s);
  return 0;
}

bool vlog_sink_take(vlog_line* out) {
  std::shared_ptr<sink> s = active();
  if (!s || !out) return false;
  vmutex_hold g(s->lock);
  if (vlist_empty(&s->finished)) return false;
  vlog_line* line = vlist_entry(s->finished.next, &vlog_line::link);
  vlist_unlink(&line->link);
  *out = *line;
  vlist_push_back(&s->free_pool, &line->link);
  return true;
}

void vlog_sink_remove() {
  vmutex_hold g(install_lock.get());
  current.reset();
}
