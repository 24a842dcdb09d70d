#pragma once
// Runs the built vel-pow as a controlling program would: its own pipes for
// the three standard streams, a chosen environment, and the real exit status.
//
// Every wait on the child (a line, a poll, room in its input, its end) has a
// deadline. When it passes, the child and whatever it started are killed and
// reaped, and a Timeout names what the test was waiting for, the command and
// the test's line: a program that stops reading or writing fails its test in
// seconds instead of hanging the suite.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace velpow::testing {

// Time enough for any ordinary thing a test waits for, on a slow machine
// shared with other builds: a hash, a search of a few dozen nonces, the next
// once-a-second report or an advisor's second of measuring takes one to two
// seconds at most here, under load. A test whose child runs longer by design
// (a throttled Argon2id search, two advisor runs in a row) sets a longer
// deadline. Instrumented builds hash many times slower, so there the build
// stretches every deadline by deadline_scale.
inline constexpr std::chrono::milliseconds ordinary_deadline{10'000};
inline constexpr int deadline_scale = VELPOW_DEADLINE_SCALE;

// A wait that did not end in time; the child is gone by the time it is thrown.
struct Timeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
  // How long any one wait on the child may last (before deadline_scale):
  // longer for a test whose child legitimately runs longer.
  std::chrono::milliseconds deadline = ordinary_deadline;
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

  // Each of these waits at most the launch's deadline, then throws Timeout
  // (`where`, the caller's line, is named in it).

  // False when the child's input went away before all of `text` was taken.
  bool write_stdin(const std::string& text, std::source_location where = std::source_location::current());
  void close_stdin();
  // The next complete line of standard output, without its newline, or
  // nullopt at end of output. Standard error is collected meanwhile.
  std::optional<std::string> read_stdout_line(std::source_location where = std::source_location::current());
  // The same for standard error; standard output is collected meanwhile.
  std::optional<std::string> read_stderr_line(std::source_location where = std::source_location::current());
  // With intercept_polls: blocks until the child calls poll or ppoll (it has
  // started to wait for a descriptor), then lets the call go on and returns
  // true; false when the child ended first. Reads nothing of its output.
  bool await_poll(std::source_location where = std::source_location::current());
  // Collects the rest of both streams and reaps the child; standard input is
  // closed first unless `keep_input_open`.
  Outcome wait(bool keep_input_open = false, std::source_location where = std::source_location::current());

 private:
  using Clock = std::chrono::steady_clock;
  enum class Want { everything, stdout_line, stderr_line };
  void pump(Want want, Clock::time_point until, const char* waiting_for, const std::source_location& where);
  void answer_poll(short revents);
  // Kills the child's process group and reaps the child, without reading
  // what is left in the pipes (a grandchild may hold them open).
  void kill_and_reap() noexcept;
  [[noreturn]] void time_out(const char* waiting_for, const std::source_location& where);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended
  int in_ = -1, out_ = -1, err_ = -1;
  int listener_ = -1;  // seccomp notifications of the child's polls
  Outcome outcome_;
  std::size_t out_consumed_ = 0, err_consumed_ = 0;
  std::string command_;  // as shown in a Timeout
  std::chrono::milliseconds deadline_;
};

Outcome run(const Launch& launch, const std::optional<std::string>& input = std::nullopt,
            std::source_location where = std::source_location::current());

// The executable of that name on PATH, if any.
std::optional<std::string> find_in_path(const std::string& program);

// Lines of a captured stream, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace velpow::testing
