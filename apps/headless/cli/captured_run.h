// For tests: the program run in this process with its three streams in
// memory files.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/program.h"

namespace mindloft::cli {

struct Captured {
  int status = -1;
  std::string out, err;
};

inline std::string drain_memory_file(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// `args` without the program's name.
inline Captured run_captured(std::vector<std::string> args) {
  args.insert(args.begin(), "mindloft");
  int in = ::memfd_create("in", 0), out = ::memfd_create("out", 0), err = ::memfd_create("err", 0);
  Io io(in, out, err);
  Captured c;
  c.status = run(program(), args, io);
  ::close(in);
  c.out = drain_memory_file(out);
  c.err = drain_memory_file(err);
  return c;
}

}  // namespace mindloft::cli
