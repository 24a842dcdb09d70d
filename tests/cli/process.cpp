/*
 * Runs a program as a child process and gathers what it writes and how it ends. Constructing a
 * Child prepares pipes, arguments and environment, forks and executes; the test may then write
 * input or read single lines, and finally wait closes the input, drains both outputs and reaps the
 * process. Everything read accumulates in one outcome, and the line readers only move an offset
 * through it, so wait still returns the full text. Each blocking step polls against a deadline,
 * and a missed one kills the child's process group and throws Timeout with the command and the
 * output so far.
 */
#include "process.hpp"

#include "refusals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace velpow::testing {
namespace {

// Turns a failed system call into an exception that quotes errno, so it must directly follow the
// call, before anything else can overwrite errno.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Copies the test's own environment without the names in `changes`, then appends those that have a
// value. A name mapped to nullopt is therefore unset in the child, and one mapped to an empty
// string is set but empty.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  check(flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
}

// Writes '#' into the pipe until it has no room left; the bytes written.
std::size_t fill_pipe(int write_end) {
  // Non-blocking mode makes a full pipe answer EAGAIN; a blocking write would hang here, as no one
  // reads yet. With a capacity of 65536 bytes, 16 writes of 4096 succeed and the result is 65536.
  const int flags = ::fcntl(write_end, F_GETFL);
  check(flags >= 0 && ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
  const std::string filler(4096, '#');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::write(write_end, filler.data(), filler.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    check(n > 0, "fill pipe");
    total += static_cast<std::size_t>(n);
  }
  // The flags belong to the open pipe end, which the child inherits, so without this restore it
  // would see a non-blocking stream that the test did not ask for.
  check(::fcntl(write_end, F_SETFL, flags) == 0, "fcntl");
  return total;
}

// Async-signal-safe: passes `fd` over the socket.
bool send_fd(int socket, int fd) {
  // One ordinary byte travels with the descriptor, because a stream socket does not deliver
  // control data on its own. It is also what makes success equal to a sendmsg result of 1.
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, 0) == 1;
}

// The descriptor sent over the socket, or -1 when none came.
int receive_fd(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  // recvmsg returns 0 when the other end closed without sending, for example because the child
  // exited during its setup; that counts as no descriptor.
  const cmsghdr* header = n == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// The command as a reader of a failure wants it: the program by its name,
// hex operands of hundreds of characters cut to their start.
std::string shown_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& word : argv) {
    if (text.empty()) {
      // rfind gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is kept
      // whole.
      text = word.substr(word.rfind('/') + 1);
    } else {
      // A 296-character header starting with 0000830e is shown as "0000830e00000000...(296
      // chars)".
      text += ' ' + (word.size() > 40 ? word.substr(0, 16) + "...(" + std::to_string(word.size()) + " chars)" : word);
    }
  }
  return text;
}

// How much of a stream the test has read, and its last bytes with what is
// not printable escaped.
std::string read_so_far(const char* stream, const std::string& text) {
  constexpr std::size_t shown = 160;
  std::string result = std::to_string(text.size()) + " bytes of " + stream;
  if (text.empty()) return result;
  result += text.size() > shown ? ", ending \"..." : ", \"";
  // Only the last 160 bytes are shown: for a text of 200 the first 40 are dropped. Reading them as
  // unsigned char keeps 0xff from turning negative, so it prints as \xff and fits the five-byte
  // buffer.
  for (const unsigned char c : std::string_view(text).substr(text.size() > shown ? text.size() - shown : 0)) {
    if (c == '\n') {
      result += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      result += escaped;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result + '"';
}

// Milliseconds from now until `until` for poll, rounded up so that a wait
// never ends before its deadline; 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // poll takes a negative timeout as no limit at all, so a passed deadline has to become 0. With
  // 1.2 ms left the result is 2.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Child::Child(const Launch& launch) : deadline_(launch.deadline * deadline_scale) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  const std::string binary = launch.program.value_or(VELPOW_BINARY);
  std::vector<std::string> argv_text = launch.wrapper;
  // Under a wrapper the binary's path is just another argument, as in `qemu-x86_64 -cpu Haswell
  // <binary> hash 0000830e`, and launch.argv0 is not used. Without one, argv0 can differ from the
  // file that is executed.
  argv_text.push_back(launch.wrapper.empty() ? launch.argv0.value_or(binary) : binary);
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  // execve does not search PATH, so a program or wrapper given by bare name must first be
  // resolved, as find_in_path does.
  const char* const program = launch.wrapper.empty() ? binary.c_str() : launch.wrapper.front().c_str();
  std::vector<char*> argv;
  // The pointers refer into the strings of argv_text, which must not be changed or resized from
  // here until the fork.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  command_ = shown_command(argv_text);
  const pid_t parent = ::getpid();

  int in[2], out[2], err[2];
  // Close-on-exec drops the child's spare copies of all the pipe ends, while dup2 clears the flag
  // on descriptors 0 to 2. If the child kept in[1], its own standard input would never reach end
  // of file.
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  for (const int fd : launch.nonblocking_fds) set_nonblocking(fd == STDIN_FILENO ? in[0] : fd == STDOUT_FILENO ? out[1] : err[1]);
  if (launch.output_pipe_bytes) {
    // Resized before the filling below, so that the filler takes up the new capacity.
    check(::fcntl(out[0], F_SETPIPE_SZ, *launch.output_pipe_bytes) >= 0 &&
              ::fcntl(err[0], F_SETPIPE_SZ, *launch.output_pipe_bytes) >= 0,
          "F_SETPIPE_SZ");
  }
  // The filler comes out of the pipe ahead of anything the child writes and lands in the outcome
  // too; its length is recorded so that a test can tell the two apart.
  if (launch.stdout_full) outcome_.out_filler = fill_pipe(out[1]);
  if (launch.stderr_full) outcome_.err_filler = fill_pipe(err[1]);
  for (std::size_t done = 0; done < launch.stdin_preload.size();) {
    // This end still blocks and nothing reads until the child runs, so the preload has to fit into
    // the pipe's capacity.
    const ssize_t n = ::write(in[1], launch.stdin_preload.data() + done, launch.stdin_preload.size() - done);
    check(n > 0, "preload stdin");
    done += static_cast<std::size_t>(n);
  }
  int notifications[2] = {-1, -1};
  if (launch.intercept_polls) {
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notifications) == 0, "socketpair");
  }
  int stdin_file = -1;
  // A file takes the place of the pipe as the child's standard input. The pipe then has no reader,
  // and write_stdin returns false for any non-empty text.
  if (launch.stdin_file) {
    stdin_file = ::open(launch.stdin_file->c_str(), O_RDONLY | O_CLOEXEC);
    check(stdin_file >= 0, "open stdin file");
  }
  if (launch.close_stdout_reader) {
    // Closed before fork, so no process at all holds a reader: the child's
    // first write fails, whatever the timing.
    ::close(out[0]);
    // A value of -1 marks the stream as already ended, so pump does not wait for it.
    out[0] = -1;
  }
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // A group of its own, so that a timeout kills whatever it started too
    // (a shell's commands); and it dies with the test, should the test be
    // killed while it runs.
    ::setpgid(0, 0);
    // The death signal covers only a parent that dies after this call; comparing getppid with the
    // pid saved before fork catches one that was gone already. Status 126 means that the setup
    // failed, 127 that execve did.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    ::dup2(stdin_file >= 0 ? stdin_file : in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Closed only after the dup2 calls, which would otherwise open these numbers again.
    for (const int fd : launch.closed_fds) ::close(fd);
    if (launch.address_space_limit) {
      // The limit survives execve, so it governs the program itself from its first mapping.
      const rlimit limit{*launch.address_space_limit, *launch.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (!launch.refused_mmap_lengths.empty() && !refuse_mmap_of_lengths(launch.refused_mmap_lengths)) {
      ::_exit(126);
    }
    if (launch.refuse_threads && !refuse_thread_creation()) ::_exit(126);
    if (launch.intercept_polls) {
      // The listening descriptor must reach the parent before execve; if that fails the child
      // exits instead of running the program without interception.
      const int listener = intercept_polls();
      if (listener < 0 || !send_fd(notifications[1], listener)) ::_exit(126);
      ::close(listener);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here: a timeout may come before the child has run
  // A pidfd becomes readable when the process ends, which lets wait poll for the exit with a
  // deadline where waitpid would block without one.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // glibc 2.36 declares it without C linkage
  if (pidfd_ < 0) {
    // No destructor runs for a constructor that throws, so the child is reaped here. errno is kept
    // aside because the cleanup makes system calls of its own, and check reports it.
    const int error = errno;
    kill_and_reap();
    errno = error;
    check(false, "pidfd_open");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (stdin_file >= 0) ::close(stdin_file);
  if (launch.intercept_polls) {
    ::close(notifications[1]);
    // The parent's copy of the sending end is closed first, so a child that dies before sending
    // produces end of file here and not an endless wait.
    listener_ = receive_fd(notifications[0]);
    ::close(notifications[0]);
  }
  in_ = in[1];
  set_nonblocking(in_);  // writes wait in poll, with the deadline
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
}

Child::~Child() { kill_and_reap(); }

// May be called repeatedly: pid_ and the descriptors become -1 once dealt with, and later calls
// skip them. wait uses this to close what remains after it has reaped the child itself.
void Child::kill_and_reap() noexcept {
  // The guard matters because of the negation below: a pid_ of -1 would signal process 1, and 0
  // the test's own group.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the group outlives its leader until it is reaped
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  for (int* fd : {&pidfd_, &in_, &out_, &err_, &listener_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Does not return. Callers rely on the throw and go on as if poll had reported something. The pid
// is saved first because kill_and_reap resets it.
void Child::time_out(const char* waiting_for, const std::source_location& where) {
  const pid_t pid = pid_;
  kill_and_reap();
  std::ostringstream message;
  const std::string_view file = where.file_name();
  message << "timed out after " << std::chrono::duration<double>(deadline_).count() << " s waiting for `"
          << command_ << "` (pid " << pid << ") " << waiting_for << ", at " << file.substr(file.rfind('/') + 1) << ":"
          << where.line() << "; read from it: " << read_so_far("standard output", outcome_.out) << "; "
          << read_so_far("standard error", outcome_.err) << "; killed";
  throw Timeout(message.str());
}

// One deadline covers the whole text, not each chunk. Output is not read meanwhile, so a child
// that stops on a full output pipe before taking its input runs into the timeout. False means that
// the child no longer reads.
bool Child::write_stdin(const std::string& text, std::source_location where) {
  const Clock::time_point until = Clock::now() + deadline_;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is full. poll also returns when the last reader goes away, and the repeated write
    // then fails and ends the loop.
    if (n < 0 && errno == EAGAIN) {
      pollfd fd{in_, POLLOUT, 0};
      const int ready = ::poll(&fd, 1, poll_timeout(until));
      if (ready < 0 && errno != EINTR) check(false, "poll");
      if (ready == 0) time_out("to take more of its standard input", where);
      continue;
    }
    if (n < 0) return false;  // the child is gone; its outcome tells the rest
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The parent holds the last writing end, so closing it gives the child end of file. The reset to
// -1 makes a second call harmless.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::answer_poll(short revents) {
  // Only a pending notification may be received: without one, receiving
  // would wait for a call that, once the child has gone, never comes.
  if ((revents & POLLIN) != 0 && continue_intercepted(listener_)) return;
  if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

// Returns true once one intercepted call has been let go on, and false when the listener has
// closed or never existed.
bool Child::await_poll(std::source_location where) {
  const Clock::time_point until = Clock::now() + deadline_;
  while (listener_ >= 0) {
    pollfd fd{listener_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, poll_timeout(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    if (ready == 0) time_out("to call poll or ppoll", where);
    // A notification that could not be continued does not count; the loop waits for another within
    // the same deadline.
    if ((fd.revents & POLLIN) != 0 && continue_intercepted(listener_)) return true;
    if ((fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  return false;
}

// Reads both streams together, so the child cannot stall on a full pipe while the test waits for
// the other one. Intercepted polls are answered along the way, since an unanswered one would hold
// the child up.
void Child::pump(Want want, Clock::time_point until, const char* waiting_for, const std::source_location& where) {
  char buffer[65536];
  const auto has_line = [&] {
    // An ended stream satisfies the wait as well; otherwise a request for a line would last until
    // the other stream closed too.
    if (want == Want::stdout_line) return outcome_.out.find('\n', out_consumed_) != std::string::npos || out_ < 0;
    if (want == Want::stderr_line) return outcome_.err.find('\n', err_consumed_) != std::string::npos || err_ < 0;
    return false;
  };
  while (out_ >= 0 || err_ >= 0) {
    // Tested before polling because one read can bring several lines: after "a\nb\n" the request
    // for "b" is met from the buffer.
    if (has_line()) return;
    // poll ignores negative descriptors and leaves their revents at 0, so closed streams and an
    // absent listener need no special case.
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {listener_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, poll_timeout(until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    if (ready == 0) time_out(waiting_for, where);
    if (fds[2].fd >= 0 && fds[2].revents != 0) answer_poll(fds[2].revents);
    for (int k = 0; k < 2; ++k) {
      // POLLHUP can arrive with data still in the pipe, so the stream is read on until read
      // returns 0 and only then closed.
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      int& fd = k == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (k == 0 ? outcome_.out : outcome_.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

namespace {

// With text "a\nb" and consumed 0, returns "a" and moves consumed to 2. The next call finds no
// newline, returns nullopt and leaves "b" unconsumed.
std::optional<std::string> take_line(const std::string& text, std::size_t& consumed) {
  const std::size_t newline = text.find('\n', consumed);
  if (newline == std::string::npos) return std::nullopt;
  std::string line = text.substr(consumed, newline - consumed);
  consumed = newline + 1;
  return line;
}

}  // namespace

// nullopt means that the stream ended without another complete line; a last line lacking its
// newline appears only in the outcome from wait.
std::optional<std::string> Child::read_stdout_line(std::source_location where) {
  pump(Want::stdout_line, Clock::now() + deadline_, "to write a line on standard output", where);
  return take_line(outcome_.out, out_consumed_);
}

std::optional<std::string> Child::read_stderr_line(std::source_location where) {
  pump(Want::stderr_line, Clock::now() + deadline_, "to write a line on standard error", where);
  return take_line(outcome_.err, err_consumed_);
}

Outcome Child::wait(bool keep_input_open, std::source_location where) {
  // Draining the output and waiting for the exit share this one deadline.
  const Clock::time_point until = Clock::now() + deadline_;
  if (!keep_input_open) close_stdin();
  pump(Want::everything, until, "to close its standard output and standard error", where);
  // The pipes may close before the process ends, or without it.
  for (pollfd fd{pidfd_, POLLIN, 0};;) {
    const int ready = ::poll(&fd, 1, poll_timeout(until));
    if (ready > 0) break;
    if (ready == 0) time_out("to exit", where);
    if (errno != EINTR) check(false, "poll");
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Set before the cleanup so that it sends no signal: once reaped, the number may belong to
  // another process.
  pid_ = -1;
  kill_and_reap();  // closes what is left open
  if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  return outcome_;
}

// The result of write_stdin is ignored, because a child that exits without reading its input is
// judged by its outcome. Without input the child finds its standard input at end of file.
Outcome run(const Launch& launch, const std::optional<std::string>& input, std::source_location where) {
  Child child(launch);
  if (input) child.write_stdin(*input, where);
  return child.wait(false, where);
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty element in PATH, as between the colons of "/usr/bin::/bin", stands for the current
    // directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A final newline ends the last line and does not start an empty one: "a\n" gives one line, "a\nb"
// two, "\n" one empty line and an empty text none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string::npos) {
      result.push_back(text.substr(start));
      break;
    }
    result.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  return result;
}

}  // namespace velpow::testing
