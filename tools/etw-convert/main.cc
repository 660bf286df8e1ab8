// etw-convert: turns recorded event-log archives (the forwarder's JSON lines, zipped or plain)
// into replay files for the ETW stand-in.
//
//   etw-convert [--session NAME] [-o OUTPUT.jsonl] INPUT...

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "etw-convert/convert.h"

// Exit status is 2 for bad usage and 1 for a failed conversion or write. Every input is converted
// in memory first, so an error in a later one leaves an existing output file untouched.
int main(int argc, char** argv) {
  using namespace ostrel::tools::etwconvert;
  Options options;
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, "-o" has no value to take, falls through to the dash branch and is
    // rejected as unknown.
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--session" && i + 1 < argc) {
      options.session = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: etw-convert [--session NAME] [-o OUTPUT.jsonl] INPUT...\n"
                   "Converts forwarded event-log records (.zip or JSON lines) to the ETW replay format.\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "etw-convert: unknown option " << arg << "\n";
      return 2;
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) {
    std::cerr << "usage: etw-convert [--session NAME] [-o OUTPUT.jsonl] INPUT...\n";
    return 2;
  }
  std::string text;
  size_t count = 0;
  for (const auto& in : inputs) {
    auto converted = ConvertFile(in, options);
    if (!converted.ok()) {
      std::cerr << "etw-convert: " << converted.error().Message() << "\n";
      return 1;
    }
    // Events keep the order of the inputs on the command line; nothing is sorted or merged by
    // time.
    for (const auto& e : converted->events) {
      text += ostrel::platform::etw::FormatReplayLine(e);
      text += '\n';
    }
    count += converted->events.size();
  }
  if (output.empty()) {
    std::cout << text;
  } else {
    // Written beside the target and renamed, so a reader never sees half a file.
    const std::string tmp = output + ".tmp";
    {
      // The inner scope closes the stream before the rename below.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      // Flushing here brings out a late write error, such as a full disk, which the destructor
      // would swallow.
      if (!out.flush()) {
        std::cerr << "etw-convert: could not write " << tmp << "\n";
        std::remove(tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), output.c_str()) != 0) {
      std::cerr << "etw-convert: could not write " << output << "\n";
      std::remove(tmp.c_str());
      return 1;
    }
  }
  // The count goes to stderr because stdout may be carrying the replay lines.
  std::cerr << "etw-convert: " << count << " events\n";
  return 0;
}
