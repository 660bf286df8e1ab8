#pragma once
// A fixed-capacity least-recently-used map. A lookup refreshes an entry's recency; adding to a full
// cache evicts the least recently used entry, silently.
//
// Thread-safety: every member may be called from any thread (one internal mutex). Values are
// returned by copy, so hold them through shared pointers when they are large.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ostrel::agent::cnc {

template <class K, class V>
class LruCache {
 public:
  // `capacity` must be at least 1.
  explicit LruCache(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Inserts or replaces, making the entry the most recent.
  void Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    insertLocked(key, std::move(value));
  }

  // Returns the existing value when the key is present (refreshing it), otherwise inserts `value`
  // and returns it: of two concurrent callers, both get the same value.
  V GetOrAdd(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
    insertLocked(key, value);
    return value;
  }

  void Remove(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return index_.count(key) != 0;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  using Entry = std::pair<K, V>;

  void insertLocked(const K& key, V value) {
    if (index_.size() >= capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;                                            // most recent first; guarded by mu_
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;  // guarded by mu_
};

}  // namespace ostrel::agent::cnc
