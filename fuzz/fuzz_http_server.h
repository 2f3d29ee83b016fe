// A socket driver for the fuzz targets that plays the server of the HTTP
// client's connections: the client of the process is restarted for each
// input with its plain sockets opened on this driver's mount, and the
// driver answers what the client writes with the input's bytes.
//
// Contract: run() hands one connection's script to the driver (the response
// stream, the read sizes it is cut into, and for a websocket connection the
// upgrade answer, computed from the key the client sent, before the stream).
// The driver's own thread takes requests off the socket queues and completes
// them as a network driver does: a write takes all its bytes, a read gets
// the next piece of the stream; once the stream is used up, reads end with
// 0 bytes (the peer closed). An HTTP stream starts only after the client has
// written something; a websocket stream only after release_stream().
//
// Ownership and threads: one server per process (instance(), never freed).
// The driver's thread copies into a read's buffer only under the server
// lock and only while the socket is open (the close hook takes the same
// lock), and completes iocbs after dropping it. Every wait is bounded; a
// bound that runs out is a hang and aborts the process.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vwaitq.h"
#include "fs/vufs.h"
#include "fs/vufs_builtin.h"
#include "io/viocb.h"
#include "io/vworker.h"
#include "net/vhttp.h"
#include "net/vhttp_internal.h"
#include "net/vsock.h"
#include "net/ws_frame.h"

constexpr char kFuzzSocketMount[] = "/fuzz/socket/";
constexpr uint32_t kFuzzWaitTicks = 50000;  // 5 s (under the fuzz time-out): longer is a hang

inline void fuzz_require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

inline verr_t fuzz_worker_main(void*) { return 0; }

struct fuzz_script {
  const uint8_t* stream = nullptr;  // the server's bytes
  size_t size = 0;
  const uint8_t* sizes = nullptr;   // read sizes (1 + each byte), used in turn
  size_t n_sizes = 0;
  bool websocket = false;
};

class fuzz_server {
 public:
  static fuzz_server& instance() {
    static fuzz_server* s = new fuzz_server;  // lives as long as the process
    return *s;
  }

  // Starts the client (receive and send buffers of buffer_size) for one
  // connection whose server follows script; the script's bytes must stay
  // alive until finish().
  void start(uint32_t buffer_size, const fuzz_script& script) {
    {
      std::lock_guard g(lock_);
      script_ = script;
      at_ = 0;
      turn_ = 0;
      written_.clear();
      answer_.clear();
      answered_ = false;
      released_ = !script.websocket;
      opened_ = closed_ = final_closed_ = 0;
      current_ = nullptr;
    }
    fuzz_require(vhttp_client_start(worker_, nullptr, buffer_size) == 0, "client start");
    fuzz_require(vhttp_client_set_socket_mount(kFuzzSocketMount) == 0, "socket mount");
  }

  // Lets a websocket stream go (after the upgrade is seen through).
  void release_stream() {
    {
      std::lock_guard g(lock_);
      released_ = true;
    }
    wake();
  }

  // Waits until a socket of the connection has been closed by the client,
  // or until done() holds; false when neither came within the bound.
  template <class Done>
  bool wait_closed_or(Done done) {
    for (uint32_t t = 0; t < kFuzzWaitTicks; t += 10) {
      if (done()) return true;
      {
        std::lock_guard g(lock_);
        if (closed_ > 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // After the connection's last reference is gone: waits until every socket
  // it opened is destroyed, stops the client. The bytes the client wrote.
  std::string finish() {
    for (uint32_t t = 0;; t += 10) {
      {
        std::lock_guard g(lock_);
        if (final_closed_ == opened_) break;
      }
      fuzz_require(t < kFuzzWaitTicks, "a socket outlived its connection");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vhttp_client_stop();
    std::lock_guard g(lock_);
    return written_;
  }

 private:
  fuzz_server() {
    vufs_builtin_types();
    d_.user = this;
    d_.notify = [](vsock* s, int) { self(s)->wake(); };
    d_.close = [](vsock* s, const vsock_driver*, uintptr_t pass1, uintptr_t) -> verr_t {
      fuzz_server* f = self(s);
      std::lock_guard g(f->lock_);
      if (s == f->current_) {
        f->current_ = nullptr;
        ++f->closed_;
      }
      if (pass1 == VSOCK_CLOSE_FINAL && s->context.load() == f) ++f->final_closed_;
      return 0;
    };
    d_.set_remote = [](vsock* s, const vsock_addr*) -> verr_t {
      fuzz_server* f = self(s);
      {
        std::lock_guard g(f->lock_);
        f->current_ = s;
        ++f->opened_;
      }
      s->context.store(f);
      vsock_state_change(s, VSOCK_CONNECTED, 0);
      return 0;
    };
    vhandle type = vufs_find("fssocket");
    fuzz_require(type && vufs_mount_at(&mount_, kFuzzSocketMount, type, &d_) == 0, "driver mount");
    worker_ = vworker_create(fuzz_worker_main, nullptr, "fuzz.http");
    fuzz_require(worker_ != nullptr, "worker");
    thread_ = std::thread([this] { serve(); });
  }

  static fuzz_server* self(vsock* s) { return static_cast<fuzz_server*>(s->driver->user); }

  void wake() {
    {
      std::lock_guard g(wake_lock_);
      work_ = true;
    }
    wake_cv_.notify_one();
  }

  // The next request of q, or none.
  static vhandle take(vhandle q) {
    vhandle io = nullptr;
    return q && vwaitq_get(q, &io, 0, false, false) == 0 ? io : nullptr;
  }

  // Under lock_: the websocket answer once the upgrade request is complete.
  void note_upgrade() {
    if (!script_.websocket || answered_) return;
    const size_t end = written_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    static const char kKey[] = "\r\nSec-WebSocket-Key: ";
    const size_t k = written_.find(kKey);
    fuzz_require(k != std::string::npos && k < end, "upgrade without a key");
    const size_t from = k + sizeof kKey - 1;
    const std::string key = written_.substr(from, written_.find("\r\n", from) - from);
    char accept[VWS_ACCEPT_LEN + 1];
    fuzz_require(vws_accept_for(key.c_str(), accept) == 0, "accept value");
    answer_ = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
    answered_ = true;
    written_.erase(0, end + 4);  // from here on: the client's frames
  }

  // Under lock_: fills read b from the answer, then the stream; false when
  // the read must wait.
  bool fill(viocb* b) {
    if (b->cancelled) return true;
    if (!answer_.empty()) {
      const size_t n = std::min<size_t>(answer_.size(), b->out_len);
      std::memcpy(b->out_buf, answer_.data(), n);
      answer_.erase(0, n);
      b->out_len = static_cast<uint32_t>(n);
      return true;
    }
    if (script_.websocket ? !answered_ || !released_ : written_.empty()) return false;
    size_t n = script_.n_sizes ? 1u + script_.sizes[turn_++ % script_.n_sizes] : 256u;
    n = std::min({n, script_.size - at_, static_cast<size_t>(b->out_len)});
    if (n > 0) std::memcpy(b->out_buf, script_.stream + at_, n);  // n == 0: the peer closed
    at_ += n;
    b->out_len = static_cast<uint32_t>(n);
    return true;
  }

  // One pass over the open socket: the requests that can complete now.
  void collect(std::vector<vhandle>* done) {
    std::lock_guard g(lock_);
    vsock* s = current_;
    if (!s) return;
    while (vhandle io = take(s->write_q)) {
      viocb* b = viocb_fields(io);
      if (!b->cancelled) written_.append(static_cast<const char*>(b->in_buf), b->in_len);
      done->push_back(io);
    }
    note_upgrade();
    // Only this thread takes reads, and the socket cannot go while the lock
    // is held: the request peeked at is the one taken.
    vhandle io = nullptr;
    if (vwaitq_get(s->read_q, &io, 0, false, true) != 0 || !io) return;
    if (fill(viocb_fields(io)) && (io = take(s->read_q)) != nullptr) done->push_back(io);
  }

  void serve() {
    std::vector<vhandle> done;
    for (;;) {
      {
        std::unique_lock g(wake_lock_);
        wake_cv_.wait_for(g, std::chrono::milliseconds(2), [this] { return work_; });
        work_ = false;
      }
      do {
        done.clear();
        collect(&done);
        for (vhandle io : done) {
          viocb* b = viocb_fields(io);
          viocb_complete_imp(io, b->cancelled ? VERR_CANCELED : 0, false);
          vobj_release(io);
        }
      } while (!done.empty());
    }
  }

  vsock_driver d_{};
  vhandle mount_ = nullptr;
  vhandle worker_ = nullptr;
  std::thread thread_;
  std::mutex wake_lock_;
  std::condition_variable wake_cv_;
  bool work_ = false;

  std::mutex lock_;  // guards what follows
  fuzz_script script_;
  size_t at_ = 0;     // stream bytes delivered
  size_t turn_ = 0;   // reads served
  std::string written_;
  std::string answer_;  // websocket upgrade answer still to deliver
  bool answered_ = false;
  bool released_ = true;
  vsock* current_ = nullptr;  // the open socket, none once the client closed it
  int opened_ = 0;
  int closed_ = 0;
  int final_closed_ = 0;
};
