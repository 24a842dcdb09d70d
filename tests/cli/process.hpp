#pragma once
// Runs the built vel-pow as a controlling program would: its own pipes for
// the three standard streams, a chosen environment, and the real exit status.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velpow::testing {

struct Launch {
  std::vector<std::string> args{};                  // after the program path
  std::map<std::string, std::optional<std::string>> env{};  // nullopt: unset
  std::optional<std::string> argv0{};               // default: the binary's path
  std::optional<std::string> program{};             // another program instead of vel-pow
  // Runs the binary under this command (an absolute path, then its options),
  // e.g. an emulator; argv0 does not apply then.
  std::vector<std::string> wrapper{};
  bool close_stdout_reader = false;  // standard output is a pipe nobody reads
  std::vector<int> closed_fds{};       // standard descriptors closed at exec
  std::optional<unsigned long> address_space_limit{};  // RLIMIT_AS, bytes
  std::vector<std::uint64_t> refused_mmap_lengths{};  // the kernel refuses these
  bool refuse_threads = false;                         // and, if set, every new thread
};

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

class Child {
 public:
  explicit Child(const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();
  // The next complete line of standard output, without its newline, or
  // nullopt at end of output. Standard error is collected meanwhile.
  std::optional<std::string> read_stdout_line();
  // Collects the rest of both streams and reaps the child; standard input is
  // closed first unless `keep_input_open`.
  Outcome wait(bool keep_input_open = false);

 private:
  void pump(bool want_stdout_line);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  Outcome outcome_;
  std::size_t out_consumed_ = 0;
};

Outcome run(const Launch& launch, const std::optional<std::string>& input = std::nullopt);

// The executable of that name on PATH, if any.
std::optional<std::string> find_in_path(const std::string& program);

// Lines of a captured stream, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace velpow::testing
