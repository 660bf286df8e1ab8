#include "tail/line_reader.h"

#include <cstring>

namespace ostrel::tail {

LineReader::LineReader(platform::SharedFile& file, std::unique_ptr<Decoder> decoder, size_t bufferSize,
                       std::optional<int64_t> start)
    : file_(file), decoder_(std::move(decoder)), buf_(bufferSize), atStreamStart_(start == 0), start_(start) {
  if (decoder_) {
    srcAfter_.resize(bufferSize);
    src_.resize(kSourceBuffer);
  }
}

int64_t LineReader::consumedSource() const {
  if (!decoder_) return readTotal_ - static_cast<int64_t>(w_ - r_);
  return r_ > 0 ? srcAfter_[r_ - 1] : bufStartSrc_;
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

LineReader::Status LineReader::fillDecoded(core::Error& err) {
  bufStartSrc_ = consumedSource();
  r_ = w_ = 0;
  for (;;) {
    char one[Decoder::kMaxCharOutput];
    while (srcPos_ < srcLen_ && w_ + Decoder::kMaxCharOutput <= buf_.size()) {
      size_t consumed = 0;
      size_t produced = 0;
      if (decoder_->Next(src_.data() + srcPos_, srcLen_ - srcPos_, one, consumed, produced) ==
          Decoder::Step::kNeedInput) {
        break;
      }
      srcPos_ += consumed;
      const int64_t after = srcBase_ + static_cast<int64_t>(srcPos_);
      if (produced == 0) continue;
      const bool bom = atStreamStart_ && produced == 3 && std::memcmp(one, "\xEF\xBB\xBF", 3) == 0;
      atStreamStart_ = false;
      if (bom) {
        if (w_ == 0) bufStartSrc_ = after;
        continue;
      }
      std::memcpy(buf_.data() + w_, one, produced);
      for (size_t i = 0; i < produced; ++i) srcAfter_[w_ + i] = after;
      w_ += produced;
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
