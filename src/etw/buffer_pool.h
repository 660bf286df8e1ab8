#pragma once
// Recycled decoding buffers. A buffer taken from a pool belongs to the caller until it is put
// back; buffers only grow, so a pool converges on the largest size any call needed and decoding
// allocates nothing in steady state.
//
// Thread-safety: Get and Put are safe from any thread.

#include <cstddef>
#include <mutex>
#include <vector>

namespace ostrel::etw {

template <class T>
class BufferPool {
 public:
  // `freshSize`: elements in a newly made buffer. `maxKept`: buffers kept for reuse; more are freed.
  explicit BufferPool(size_t freshSize, size_t maxKept = 64) : freshSize_(freshSize), maxKept_(maxKept) {}

  std::vector<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::vector<T> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::vector<T>(freshSize_);
  }

  void Put(std::vector<T> buffer) {
    if (buffer.size() < freshSize_) return;
    std::lock_guard lock(mu_);
    if (free_.size() < maxKept_) free_.push_back(std::move(buffer));
  }

  // The largest buffer currently held (tests and statistics).
  size_t LargestFree() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& b : free_) n = b.size() > n ? b.size() : n;
    return n;
  }

 private:
  const size_t freshSize_;
  const size_t maxKept_;
  mutable std::mutex mu_;
  std::vector<std::vector<T>> free_;  // guarded by mu_
};

// The process-wide pools of the decoder: event information blocks (fresh: 10240 bytes) and
// formatted text (fresh: 100 bytes, i.e. 50 UTF-16 units).
BufferPool<uint8_t>& InfoBufferPool();
BufferPool<char16_t>& FormatBufferPool();

}  // namespace ostrel::etw
