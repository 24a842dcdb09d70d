#include "process.hpp"

#include "refusals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velpow::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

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

}  // namespace

Child::Child(const Launch& launch) {
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  const std::string binary = launch.program.value_or(VELPOW_BINARY);
  std::vector<std::string> argv_text = launch.wrapper;
  argv_text.push_back(launch.wrapper.empty() ? launch.argv0.value_or(binary) : binary);
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  const char* const program = launch.wrapper.empty() ? binary.c_str() : launch.wrapper.front().c_str();
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(launch.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe");
  if (launch.close_stdout_reader) {
    // Closed before fork, so no process at all holds a reader: the child's
    // first write fails, whatever the timing.
    ::close(out[0]);
    out[0] = -1;
  }
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    for (const int fd : launch.closed_fds) ::close(fd);
    if (launch.address_space_limit) {
      const rlimit limit{*launch.address_space_limit, *launch.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (!launch.refused_mmap_lengths.empty() && !refuse_mmap_of_lengths(launch.refused_mmap_lengths)) {
      ::_exit(126);
    }
    if (launch.refuse_threads && !refuse_thread_creation()) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Child::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the child is gone; its outcome tells the rest
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::pump(bool want_stdout_line) {
  char buffer[65536];
  while (out_ >= 0 || err_ >= 0) {
    if (want_stdout_line && outcome_.out.find('\n', out_consumed_) != std::string::npos) return;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int k = 0; k < 2; ++k) {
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
    if (want_stdout_line && out_ < 0) return;
  }
}

std::optional<std::string> Child::read_stdout_line() {
  pump(true);
  const std::size_t newline = outcome_.out.find('\n', out_consumed_);
  if (newline == std::string::npos) return std::nullopt;
  std::string line = outcome_.out.substr(out_consumed_, newline - out_consumed_);
  out_consumed_ = newline + 1;
  return line;
}

Outcome Child::wait(bool keep_input_open) {
  if (!keep_input_open) close_stdin();
  pump(false);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  close_stdin();
  if (WIFEXITED(status)) outcome_.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  return outcome_;
}

Outcome run(const Launch& launch, const std::optional<std::string>& input) {
  Child child(launch);
  if (input) child.write_stdin(*input);
  return child.wait();
}

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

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
