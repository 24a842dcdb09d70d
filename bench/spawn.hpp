#pragma once
// Programs run as a node runs vel-pow: posix_spawn (no copy of this
// process's pages, so a large benchmark process does not slow the start it
// times), one of standard output and standard error through a pipe and the
// other to /dev/null, and the environment of this process without its VESKA_
// settings plus the ones given, so that every run is the one asked for.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velpow::bench {

// Which output of the child the pipe carries.
enum class Reads { output, errors };

class Spawned {
 public:
  // `program` and its arguments; with `input`, standard input is a pipe the
  // caller writes lines into, else /dev/null. Throws when it cannot start.
  Spawned(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          bool input = false, Reads reads = Reads::output);
  ~Spawned();  // closes the input and waits for the end
  Spawned(Spawned&& other) noexcept;
  Spawned& operator=(Spawned&&) = delete;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  int fd() const { return out_; }  // the pipe it reads, for poll

  void write_line(const std::string& line);
  // The next line read, without its newline; nullopt at the end.
  std::optional<std::string> read_line();
  // The lines one read completes, for a pipe that poll says is ready; nullopt at the end.
  std::optional<std::vector<std::string>> read_available();
  // Reads to the end and waits: the wait status.
  int wait(std::string* out = nullptr);
  // Ends it at once (SIGKILL) and waits.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// Runs `program` to its end; its wait status, and its standard output in *out.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace velpow::bench
