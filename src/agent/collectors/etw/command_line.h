#pragma once
// Splitting of a Windows command line into its arguments, the way the system's own splitter
// (CommandLineToArgvW) does it, written portably so that recorded events split the same on every
// platform. The splitter works on UTF-16 code units; only blanks, quotes and backslashes steer it,
// and none of them can occur inside a multi-unit character, so the text is split as UTF-8 and only
// the per-argument limit counts UTF-16 units.
//
// Rules:
// - The first argument is the program name: when it opens with a quote it runs to the next quote
//   (backslashes are literal there), otherwise to the first blank (space or tab). A command line
//   that opens with a blank therefore has an empty program name.
// - Later arguments are separated by blanks outside quotes. 2n backslashes before a quote give n
//   backslashes and the quote opens or closes a quoted part; 2n+1 backslashes before a quote give
//   n backslashes and a literal quote; backslashes before anything else are literal. Inside a
//   quoted part, two quotes in a row give one literal quote and close the part.
// - Blanks at the end are ignored.
//
// Thread-safety: keeps no state.

#include <string>
#include <string_view>
#include <vector>

#include "agent/event/text_list.h"

namespace ostrel::agent::collectors::etw {

// At most this many arguments are returned; the rest of a longer command line is dropped.
inline constexpr size_t kMaxCommandLineArgs = 8192;
// Each argument keeps at most this many UTF-16 units; the rest of a longer one is cut. A
// character of two units cut in its middle becomes U+FFFD.
inline constexpr size_t kMaxCommandLineArgUnits = 8192;

// The arguments of `text` (UTF-8; invalid sequences become U+FFFD). A text holding a zero
// character, or the empty text, gives an empty list (the system's splitter would answer the empty
// text with the path of the calling program, which says nothing about the event's process).
std::vector<std::string> parseCommandLine(std::string_view text);

// The same, written into `args` (cleared first) so that a pooled record keeps its storage.
void parseCommandLine(std::string_view text, event::TextList& args);

}  // namespace ostrel::agent::collectors::etw
