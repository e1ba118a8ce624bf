// Per-key serialisation of changing requests: requests queued under one key run one
// at a time in arrival order, requests under different keys run concurrently. The
// chain entry of a key disappears when its last holder releases it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime.h"

namespace cv::agent {

class OperationChain {
 public:
  // Held while an operation runs; releases the key when destroyed or released.
  class Release {
   public:
    Release() = default;
    Release(OperationChain* chain, std::string key) : chain_(chain), key_(std::move(key)) {}
    Release(Release&& o) noexcept : chain_(o.chain_), key_(std::move(o.key_)) { o.chain_ = nullptr; }
    Release& operator=(Release&& o) noexcept;
    ~Release() { release(); }
    void release();

   private:
    OperationChain* chain_ = nullptr;
    std::string key_;
  };

  // Waits until every earlier holder of `key` has released it.
  Task<Release> acquire(std::string key);

  // Number of keys with a holder or a waiter (for tests).
  size_t active_keys() const;

 private:
  struct Waiter;
  struct Entry {
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  void release(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace cv::agent
