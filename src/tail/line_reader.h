#pragma once
// LineReader: buffered reading of newline-terminated lines from an open file, directly or through
// a Decoder to UTF-8. It knows how many bytes of the file it has read but not yet handed out, so
// that the position after a line is exact also for decoded files.
//
// Thread-safety: none; the owner serialises (the tail's mutex).

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/file_watch_open.h"
#include "tail/encoding.h"

namespace ostrel::tail {

class LineReader {
 public:
  // Reads `file` from its current position. `decoder` null: the bytes are UTF-8 already.
  // `start`: the file's position now, when known. At 0, a leading byte-order mark of a decoded file
  // is dropped.
  LineReader(platform::SharedFile& file, std::unique_ptr<Decoder> decoder, size_t bufferSize,
             std::optional<int64_t> start);

  enum class Status { kLine, kEof, kError };
  // Appends the bytes up to and including the next newline to `out` (kLine); at the end of the
  // file, what was there without newline (kEof); on a read failure, kError with `err` set.
  Status ReadLine(std::string& out, core::Error& err);

  // When a whole line (up to and including its newline) is already buffered, hands it out as a
  // view into the buffer, valid until the next call on the reader, and returns true; otherwise
  // changes nothing and returns false. Never reads the file.
  bool NextBufferedLine(std::string_view& line) {
    if (r_ >= w_) return false;
    const char* start = buf_.data() + r_;
    const void* nl = std::memchr(start, '\n', w_ - r_);
    if (!nl) return false;
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    line = std::string_view(start, n);
    r_ += n;
    return true;
  }

  // Bytes of the file read but not yet handed out.
  int64_t Unconsumed() const;
  // The file position of the next byte not handed out, when the position the reader started at
  // is known (not for pipes): no system call needed.
  std::optional<int64_t> Position() const;
  // Position() for a reader that knows where it started: for the loops that ask once per line.
  int64_t KnownPosition() const { return *start_ + consumedSource(); }
  const Decoder* GetDecoder() const { return decoder_.get(); }

 private:
  static constexpr size_t kSourceBuffer = 4096;
  static constexpr size_t kMaxSourceBuffer = 64 * 1024;
  Status fill(core::Error& err);
  Status fillDecoded(core::Error& err);
  int64_t consumedSource() const {
    if (!decoder_) return readTotal_ - static_cast<int64_t>(w_ - r_);
    return consumedDecoded();
  }
  int64_t consumedDecoded() const;

  platform::SharedFile& file_;
  const std::unique_ptr<Decoder> decoder_;
  std::vector<char> buf_;  // output bytes (decoded when a decoder is set)
  size_t r_ = 0;           // next byte to hand out
  size_t w_ = 0;           // end of valid bytes
  int64_t readTotal_ = 0;  // bytes read from the file by this reader

  // Decoded reading only. The file is decoded one line at a time (up to and including the encoded
  // line feed), and each conversion records where its output ends and which source position that
  // is: a line handed out always ends at such a point, so the position after it is exact.
  struct Mark {
    size_t out;      // output bytes of buf_ up to here
    int64_t source;  // source bytes consumed once they are out
  };
  size_t segmentEnd() const;  // end in src_ of the next piece to convert
  std::vector<Mark> marks_;   // increasing in both members
  // The first mark not before the last position asked for: lines are handed out in order, so the
  // next position is found by stepping on from here, not by searching all the marks.
  mutable size_t markCursor_ = 0;
  int64_t bufStartSrc_ = 0;  // source bytes consumed before buf_[0]
  std::vector<char> src_;    // source bytes not yet decoded: src_[srcPos_, srcLen_)
  size_t srcPos_ = 0;
  size_t srcLen_ = 0;
  int64_t srcBase_ = 0;  // source bytes before src_[0]
  bool atStreamStart_;
  const std::optional<int64_t> start_;
};

}  // namespace ostrel::tail
