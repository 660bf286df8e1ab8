#include "tail/line_reader.h"

#include <algorithm>
#include <cstring>

namespace ostrel::tail {

LineReader::LineReader(platform::SharedFile& file, std::unique_ptr<Decoder> decoder, size_t bufferSize,
                       std::optional<int64_t> start)
    : file_(file), decoder_(std::move(decoder)), buf_(bufferSize), atStreamStart_(start == 0), start_(start) {
  if (decoder_) src_.resize(std::min(kMaxSourceBuffer, std::max(kSourceBuffer, bufferSize)));
}

int64_t LineReader::consumedDecoded() const {
  if (r_ == 0) return bufStartSrc_;
  if (markCursor_ > 0 && marks_[markCursor_ - 1].out >= r_) markCursor_ = 0;  // asked for an earlier one
  while (markCursor_ < marks_.size() && marks_[markCursor_].out < r_) ++markCursor_;
  if (markCursor_ == marks_.size()) return marks_.empty() ? bufStartSrc_ : marks_.back().source;
  return marks_[markCursor_].source;
}

int64_t LineReader::Unconsumed() const { return readTotal_ - consumedSource(); }

std::optional<int64_t> LineReader::Position() const {
  if (!start_) return std::nullopt;
  return *start_ + consumedSource();
}

LineReader::Status LineReader::ReadLine(std::string& out, core::Error& err) {
  for (;;) {
    if (r_ < w_) {
      const char* start = buf_.data() + r_;
      const void* nl = std::memchr(start, '\n', w_ - r_);
      if (nl) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        out.append(start, n);
        r_ += n;
        return Status::kLine;
      }
      out.append(start, w_ - r_);
      r_ = w_;
    }
    const Status st = fill(err);
    if (st != Status::kLine) return st;
  }
}

// kLine here means "bytes were added".
LineReader::Status LineReader::fill(core::Error& err) {
  if (decoder_) return fillDecoded(err);
  auto n = file_.Read(buf_.data(), buf_.size());
  if (!n.ok()) {
    err = n.error();
    return Status::kError;
  }
  if (*n == 0) return Status::kEof;
  r_ = 0;
  w_ = *n;
  readTotal_ += static_cast<int64_t>(*n);
  return Status::kLine;
}

size_t LineReader::segmentEnd() const {
  // A line feed is the set's encoded line feed at a code unit boundary. Sets named without a byte
  // order take it from the data, so the reverse order counts too: a piece cut short where no line
  // ends is harmless, it only costs one more conversion call.
  const std::string& nl = decoder_->Newline();
  const size_t unit = nl.size();
  const char* base = src_.data();
  for (size_t from = srcPos_; from < srcLen_;) {
    const void* hit = std::memchr(base + from, '\n', srcLen_ - from);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    from = at + 1;
    if (unit == 1) return at + 1;
    const int64_t inUnit = (srcBase_ + static_cast<int64_t>(at)) % static_cast<int64_t>(unit);
    const size_t start = at - static_cast<size_t>(inUnit);
    if (start < srcPos_ || start + unit > srcLen_) continue;
    bool zeros = true;  // every other byte of the unit is 0
    for (size_t i = 0; i < unit && zeros; ++i) zeros = start + i == at || base[start + i] == 0;
    if (zeros) return start + unit;
  }
  return srcLen_;
}

LineReader::Status LineReader::fillDecoded(core::Error& err) {
  bufStartSrc_ = consumedSource();
  r_ = w_ = 0;
  marks_.clear();
  markCursor_ = 0;
  for (;;) {
    while (srcPos_ < srcLen_ && w_ + Decoder::kMaxCharOutput <= buf_.size()) {
      const size_t end = segmentEnd();
      size_t consumed = 0;
      size_t produced = 0;
      const Decoder::Step step = decoder_->Convert(src_.data() + srcPos_, end - srcPos_, buf_.data() + w_,
                                                   buf_.size() - w_, consumed, produced);
      srcPos_ += consumed;
      const int64_t after = srcBase_ + static_cast<int64_t>(srcPos_);
      if (atStreamStart_ && (consumed > 0 || produced > 0)) {
        atStreamStart_ = false;
        if (produced >= 3 && std::memcmp(buf_.data() + w_, "\xEF\xBB\xBF", 3) == 0) {
          std::memmove(buf_.data() + w_, buf_.data() + w_ + 3, produced - 3);
          produced -= 3;
          if (w_ == 0 && produced == 0) bufStartSrc_ = after;
        }
      }
      if (produced > 0) {
        w_ += produced;
        marks_.push_back(Mark{w_, after});
      }
      if (step == Decoder::Step::kOutputFull) break;
      if (step == Decoder::Step::kNeedInput) {
        if (end == srcLen_) break;
        // A character cut by a line feed can never be completed: it becomes U+FFFD.
        std::memcpy(buf_.data() + w_, "\xEF\xBF\xBD", 3);
        w_ += 3;
        srcPos_ = std::min(end, srcPos_ + decoder_->Newline().size());
        marks_.push_back(Mark{w_, srcBase_ + static_cast<int64_t>(srcPos_)});
      }
    }
    if (w_ > 0) return Status::kLine;
    // Everything decodable is out: keep the unfinished character and read more behind it.
    const size_t pending = srcLen_ - srcPos_;
    if (pending > 0 && srcPos_ > 0) std::memmove(src_.data(), src_.data() + srcPos_, pending);
    srcBase_ += static_cast<int64_t>(srcPos_);
    srcPos_ = 0;
    srcLen_ = pending;
    if (srcLen_ == src_.size()) src_.resize(src_.size() * 2);  // a character longer than the buffer
    auto n = file_.Read(src_.data() + srcLen_, src_.size() - srcLen_);
    if (!n.ok()) {
      err = n.error();
      return Status::kError;
    }
    if (*n == 0) return Status::kEof;
    srcLen_ += *n;
    readTotal_ += static_cast<int64_t>(*n);
  }
}

}  // namespace ostrel::tail
