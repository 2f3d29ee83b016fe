#include "platform/pal_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

struct pal_event {
  int fd = -1;  // eventfd: readable while set
};

verr_t pal_event_create(pal_event** out) {
  if (out == nullptr) return VERR_INVAL;
  *out = nullptr;
  auto* ev = new (std::nothrow) pal_event;
  if (ev == nullptr) return VERR_NOMEM;
  ev->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev->fd < 0) {
    delete ev;
    return VERR_SYSTEM;
  }
  *out = ev;
  return 0;
}

void pal_event_destroy(pal_event* ev) {
  if (ev == nullptr) return;
  close(ev->fd);
  delete ev;
}

void pal_event_signal(pal_event* ev) {
  if (ev == nullptr) return;
  const uint64_t one = 1;
  // A full counter (EAGAIN) is still set, which is all a signal means.
  while (write(ev->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void pal_event_clear(pal_event* ev) {
  if (ev == nullptr) return;
  uint64_t value;
  while (read(ev->fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

int pal_event_wait(pal_event* ev, int fd, uint32_t timeout_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  int event_index = -1;
  int fd_index = -1;
  if (ev != nullptr) {
    event_index = static_cast<int>(n);
    fds[n++] = pollfd{ev->fd, POLLIN, 0};
  }
  if (fd >= 0) {
    fd_index = static_cast<int>(n);
    fds[n++] = pollfd{fd, POLLIN, 0};
  }
  const int timeout = timeout_ms > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(timeout_ms);
  const int r = poll(fds, n, timeout);
  if (r < 0) return errno == EINTR ? 0 : VERR_SYSTEM;
  int bits = 0;
  if (event_index >= 0 && (fds[event_index].revents & POLLIN)) bits |= PAL_EVENT_SIGNALLED;
  // An error or hang-up on the descriptor is reported as ready: the reader
  // then learns what happened.
  if (fd_index >= 0 && (fds[fd_index].revents & (POLLIN | POLLERR | POLLHUP))) bits |= PAL_EVENT_FD_READY;
  return bits;
}
