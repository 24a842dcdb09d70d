#pragma once
// Programs run as a node runs vel-pow: posix_spawn (no copy of this
// process's pages, so a large benchmark process does not slow the start it
// times), standard output through a pipe, standard error to /dev/null, and
// the environment of this process without its VESKA_ settings plus the ones
// given, so that every run is the default one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velpow::bench {

class Spawned {
 public:
  // `program` and its arguments; with `input`, standard input is a pipe the
  // caller writes lines into, else /dev/null. Throws when it cannot start.
  Spawned(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          bool input = false);
  ~Spawned();  // closes the input and waits for the end
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  void write_line(const std::string& line);
  // The next line of standard output without its newline; nullopt at its end.
  std::optional<std::string> read_line();
  // Reads standard output to its end and waits: the wait status.
  int wait(std::string* out = nullptr);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// Runs `program` to its end; its wait status, and its standard output in *out.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace velpow::bench
