/*
 * Wraps one epoll instance plus one eventfd. Create registers the eventfd with a null token, add
 * registers callers' descriptors edge-triggered with their tokens, and wait converts epoll bits
 * into PAL_POLL_* bits, draining the eventfd whenever it fires.
 */
#include "platform/pal_poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

struct pal_poller {
  int ep = -1;
  int wake = -1;  // eventfd, watched with a null token
};

verr_t pal_poller_create(pal_poller** out) {
  if (!out) return VERR_INVAL;
  auto* p = new (std::nothrow) pal_poller;
  if (!p) return VERR_NOMEM;
  p->ep = epoll_create1(EPOLL_CLOEXEC);
  p->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (p->ep < 0 || p->wake < 0 || epoll_ctl(p->ep, EPOLL_CTL_ADD, p->wake, &ev) != 0) {
    pal_poller_destroy(p);
    return VERR_SYSTEM;
  }
  *out = p;
  return 0;
}

void pal_poller_destroy(pal_poller* p) {
  if (!p) return;
  if (p->wake >= 0) close(p->wake);
  if (p->ep >= 0) close(p->ep);
  delete p;
}

verr_t pal_poller_add(pal_poller* p, int fd, void* token) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = token;
  return epoll_ctl(p->ep, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : VERR_SYSTEM;
}

verr_t pal_poller_remove(pal_poller* p, int fd) {
  return epoll_ctl(p->ep, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : VERR_SYSTEM;
}

void pal_poller_notify(pal_poller* p) {
  const uint64_t one = 1;
  // A full counter (EAGAIN) still wakes the waiter.
  while (write(p->wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

int pal_poller_wait(pal_poller* p, pal_poll_event* out, int max, int timeout_ms) {
  constexpr int kBatch = 64;
  epoll_event evs[kBatch];
  // Events land in a 64-entry stack array first, so a caller asking for 200 gets at most 64 per
  // call.
  if (max > kBatch) max = kBatch;
  int n;
  do {
    // Any negative timeout becomes epoll's -1 (no limit); an interrupted wait restarts with the
    // full timeout.
    n = epoll_wait(p->ep, evs, max, timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return VERR_SYSTEM;
  for (int i = 0; i < n; ++i) {
    out[i].token = evs[i].data.ptr;
    uint32_t bits = 0;
    if (evs[i].events & EPOLLIN) bits |= PAL_POLL_IN;
    if (evs[i].events & EPOLLOUT) bits |= PAL_POLL_OUT;
    if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) bits |= PAL_POLL_HUP;
    out[i].events = bits;
    // The eventfd was added without EPOLLET, so it stays ready until read; this read resets its
    // counter, so many notifies collapse into one event and later waits don't see it again.
    if (!out[i].token) {
      uint64_t count;
      while (read(p->wake, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
  return n;
}
