// mindloft: the headless program.
#include <csignal>
#include <cstdio>

#include "status.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::string out = knowledge_core::status().serialize();
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
