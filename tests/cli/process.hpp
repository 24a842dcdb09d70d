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
  std::optional<std::string> stdin_file{};  // standard input read from this file, not a pipe
  std::string stdin_preload{};              // already in the input pipe when the child starts
  std::vector<int> nonblocking_fds{};       // standard descriptors whose child end is O_NONBLOCK
  std::optional<int> output_pipe_bytes{};   // capacity of the stdout and stderr pipes
  // Standard output / error pipes already full (of '#') when the child starts:
  // its first write there finds no room.
  bool stdout_full = false;
  bool stderr_full = false;
  // Every poll/ppoll of the child waits until the test lets it go on, which
  // await_poll and the reading of output do (see intercept_polls).
  bool intercept_polls = false;
  std::vector<int> closed_fds{};       // standard descriptors closed at exec
  std::optional<unsigned long> address_space_limit{};  // RLIMIT_AS, bytes
  std::vector<std::uint64_t> refused_mmap_lengths{};  // the kernel refuses these
  bool refuse_threads = false;                         // and, if set, every new thread
};

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;  // with the filler first, when the pipe started full
  std::string err;
  std::size_t out_filler = 0;  // '#' bytes that filled the pipe before the start
  std::size_t err_filler = 0;
};

class Child {
 public:
  explicit Child(const Launch& launch);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False when the child's input went away before all of `text` was taken.
  bool write_stdin(const std::string& text);
  void close_stdin();
  // The next complete line of standard output, without its newline, or
  // nullopt at end of output. Standard error is collected meanwhile.
  std::optional<std::string> read_stdout_line();
  // The same for standard error; standard output is collected meanwhile.
  std::optional<std::string> read_stderr_line();
  // With intercept_polls: blocks until the child calls poll or ppoll (it has
  // started to wait for a descriptor), then lets the call go on and returns
  // true; false when the child ended first. Reads nothing of its output.
  bool await_poll();
  // Collects the rest of both streams and reaps the child; standard input is
  // closed first unless `keep_input_open`.
  Outcome wait(bool keep_input_open = false);

 private:
  enum class Want { everything, stdout_line, stderr_line };
  void pump(Want want);
  void answer_poll(short revents);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int listener_ = -1;  // seccomp notifications of the child's polls
  Outcome outcome_;
  std::size_t out_consumed_ = 0, err_consumed_ = 0;
};

Outcome run(const Launch& launch, const std::optional<std::string>& input = std::nullopt);

// The executable of that name on PATH, if any.
std::optional<std::string> find_in_path(const std::string& program);

// Lines of a captured stream, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace velpow::testing
