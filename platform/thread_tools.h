// Small tools for worker threads: a command queue with a timed take and an
// end flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// Unbounded first-in-first-out queue. put never blocks; take waits at most the
// given time for an item.
template <typename T>
class CommandQueue {
 public:
  void put(T item) {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(item));
    }
    _ready.notify_one();
  }

  std::optional<T> take(std::chrono::duration<double> timeout) {
    std::unique_lock lock(_mutex);
    if (!_ready.wait_for(lock, timeout, [this] { return !_items.empty(); })) return std::nullopt;
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
  }

  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<T> _items;
};

// A flag any thread can set and test without blocking.
class EndFlag {
 public:
  void set() { _set.store(true, std::memory_order_release); }
  bool is_set() const { return _set.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> _set{false};
};

}  // namespace platform
