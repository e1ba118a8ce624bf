// Cancellation shared by publications, relays, port transport and proxy sessions.
// A token can be cancelled once; children are cancelled with their parent (and a
// child made from an already cancelled parent starts cancelled). Callbacks run once,
// on the thread that cancels. "Abort and await" means: cancel, close the task's
// sockets and timers (through callbacks), then await the task's completion signal.
#pragma once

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
  // Runs `fn` once when the token is cancelled (at once if it already is). The
  // returned handle unregisters the callback when destroyed.
  class Registration;
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;
  // Completes when the token is cancelled.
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
  DropGuard(DropGuard&&) = default;
  DropGuard& operator=(DropGuard&&) = default;
  ~DropGuard() { if (armed_) t_.cancel(); }
  const CancellationToken& token() const { return t_; }
  void disarm() { armed_ = false; }

 private:
  CancellationToken t_;
  bool armed_ = true;
};

}  // namespace cv
