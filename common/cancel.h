// Cancellation shared by publications, relays, port transport and proxy sessions.
// A token can be cancelled once; children are cancelled with their parent (and a
// child made from an already cancelled parent starts cancelled). Callbacks run once,
// on the thread that cancels. "Abort and await" means: cancel, close the task's
// sockets and timers (through callbacks), then await the task's completion signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/runtime.h"

namespace cv {

class CancellationToken {
 public:
  CancellationToken();  // a fresh, uncancelled root token

  void cancel() const;
  bool cancelled() const;
  // A token cancelled when this one is (but cancelling it leaves this one alone).
  CancellationToken child() const;
  // Runs `fn` once when the token is cancelled (at once, on this thread, if it
  // already is). The returned handle unregisters the callback when destroyed; when
  // the callback is running on another thread at that moment, the destructor waits
  // for it to return, so whatever the callback uses may be freed right after.
  class Registration;
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;
  // Completes when the token is cancelled (at once if it already is), on the
  // awaiting coroutine's executor.
  Task<void> wait() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancellationToken::Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  ~Registration();

 private:
  std::weak_ptr<State> s_;
  uint64_t id_ = 0;
};

// Cancels its token when destroyed (the guard whose drop stops a listener).
class DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : t_(std::move(t)) {}
  // A moved-from guard is disarmed; assigning over an armed guard cancels its token.
  DropGuard(DropGuard&& o) noexcept : t_(o.t_), armed_(o.armed_) { o.armed_ = false; }
  DropGuard& operator=(DropGuard&& o) noexcept {
    if (this != &o) {
      if (armed_) t_.cancel();
      t_ = o.t_;
      armed_ = o.armed_;
      o.armed_ = false;
    }
    return *this;
  }
  ~DropGuard() { if (armed_) t_.cancel(); }
  const CancellationToken& token() const { return t_; }
  void disarm() { armed_ = false; }

 private:
  CancellationToken t_;
  bool armed_ = true;
};

}  // namespace cv
