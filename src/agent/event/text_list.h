#pragma once
// TextList: a list of texts for pooled records. Clearing keeps the strings' storage, so a record
// refilled after reuse assigns into existing buffers instead of allocating.
//
// Thread-safety: none; a list belongs to its record.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::agent::event {

class TextList {
 public:
  using value_type = std::string;
  using const_iterator = const std::string*;
  using iterator = std::string*;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> items) { Assign(items.begin(), items.end()); }
  TextList& operator=(std::initializer_list<std::string_view> items) {
    Assign(items.begin(), items.end());
    return *this;
  }
  TextList& operator=(const std::vector<std::string>& items) {
    Assign(items.begin(), items.end());
    return *this;
  }

  template <class It>
  void Assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void push_back(std::string_view s) {
    if (size_ < slots_.size()) {
      slots_[size_].assign(s);
    } else {
      slots_.emplace_back(s);
    }
    ++size_;
  }
  void clear() { size_ = 0; }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const std::string& operator[](size_t i) const { return slots_[i]; }
  std::string& operator[](size_t i) { return slots_[i]; }
  const std::string* begin() const { return slots_.data(); }
  const std::string* end() const { return slots_.data() + size_; }
  std::string* begin() { return slots_.data(); }
  std::string* end() { return slots_.data() + size_; }
  std::vector<std::string> ToVector() const { return {begin(), end()}; }

  friend bool operator==(const TextList& a, const TextList& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (a.slots_[i] != b.slots_[i]) return false;
    }
    return true;
  }

 private:
  std::vector<std::string> slots_;  // the first size_ are the list; the rest keep their storage
  size_t size_ = 0;
};

}  // namespace ostrel::agent::event
