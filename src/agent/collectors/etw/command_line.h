#pragma once
// Splitting of a Windows command line into its arguments, the way the system's own splitter
// (CommandLineToArgvW) does it, written portably so that recorded events split the same on every
// platform.
//
// Rules, in UTF-16 code units:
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

namespace ostrel::agent::collectors::etw {

// At most this many arguments are returned; the rest of a longer command line is dropped.
inline constexpr size_t kMaxCommandLineArgs = 8192;
// Each argument keeps at most this many UTF-16 units; the rest of a longer one is cut.
inline constexpr size_t kMaxCommandLineArgUnits = 8192;

// The arguments of `text` (UTF-8; invalid sequences become U+FFFD). A text holding a zero
// character, or the empty text, gives an empty list (the system's splitter would answer the empty
// text with the path of the calling program, which says nothing about the event's process).
std::vector<std::string> parseCommandLine(std::string_view text);

}  // namespace ostrel::agent::collectors::etw
