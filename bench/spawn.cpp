/*
 * Starts a child with one output on a pipe and reads that pipe back by lines or to the end. The
 * constructor builds the argument and environment arrays, wires the child's standard streams and
 * keeps the parent's pipe ends. Bytes read but not yet handed out stay in pending_, which
 * read_line, read_available and wait share, so calls to them can be mixed without losing output.
 * Closed descriptors and a reaped child are marked -1, so wait, kill and the destructor can follow
 * one another.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

extern char** environ;

namespace velpow::bench {

Spawned::Spawned(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, bool input, Reads reads) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("VESKA_")) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  // argv and envp point into these strings, so words and environment must stay unchanged until
  // posix_spawn returns.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], in[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 puts on its
  // standard streams lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]), ::close(out[1]);
    throw std::runtime_error("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  const bool errors = reads == Reads::errors;
  posix_spawn_file_actions_adddup2(&actions, out[1], errors ? STDERR_FILENO : STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, errors ? STDOUT_FILENO : STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent keeps neither of the child's ends: a write end left open here would stop reads from
  // ever seeing the end of the output.
  if (input) ::close(in[0]);
  out_ = out[0];
  in_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
}

Spawned::Spawned(Spawned&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      pending_(std::move(other.pending_)) {}

Spawned::~Spawned() { wait(); }

void Spawned::write_line(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the child's input went away");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Spawned::read_line() {
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error counts as the end too. A last line without a newline is not returned; it stays in
    // pending_ for wait to hand over.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads once, so it need not block after poll reports data. From "ab\ncd" it returns "ab" and
// keeps "cd"; a read that completes no line gives an empty list, not nullopt.
std::optional<std::vector<std::string>> Spawned::read_available() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out_, buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  pending_.append(buffer, static_cast<std::size_t>(n));
  std::vector<std::string> lines;
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
    lines.push_back(pending_.substr(0, nl));
  }
  return lines;
}

void Spawned::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (in_ >= 0) ::close(in_), in_ = -1;
  if (out_ >= 0) ::close(out_), out_ = -1;
}

int Spawned::wait(std::string* out) {
  // Closing the input first lets a child that reads to its end finish. The pipe is drained before
  // waitpid, since a child blocked on a full pipe would not exit.
  if (in_ >= 0) ::close(in_), in_ = -1;
  if (out_ >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_), out_ = -1;
  }
  if (out != nullptr) *out = std::move(pending_);
  // Stays -1 when kill or an earlier wait has already reaped the child.
  int status = -1;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return status;
}

int run(const std::string& program, const std::vector<std::string>& args, std::string* out) {
  return Spawned(program, args).wait(out);
}

}  // namespace velpow::bench
