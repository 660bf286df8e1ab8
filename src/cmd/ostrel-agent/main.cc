#include <cstring>
#include <iostream>
#include <string_view>

namespace ostrel::generated {
extern const std::string_view kAgentVersion;
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::cout << ostrel::generated::kAgentVersion << "\n";
    return 0;
  }
  std::cerr << "usage: ostrel-agent --version\n";
  return 2;
}
