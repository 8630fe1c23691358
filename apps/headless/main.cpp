// mindloft: the headless program, one command per call.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/program.h"

int main(int argc, char** argv) {
  // A closed standard output is then an ordinary write error of the command.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  mindloft::cli::Io io(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return mindloft::cli::run(mindloft::cli::program(), args, io);
}
