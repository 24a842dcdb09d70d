// The harness's own promise: a wait on a child that never comes fails the
// test in time, saying what it waited for, and leaves no process behind.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "emulation.hpp"
#include "process.hpp"

namespace velpow::testing {
namespace {

TEST(Harness, AWaitPastItsDeadlineFailsNamingItAndKillsTheChildAndWhatItStarted) {
  // The shell starts a command of its own that outlives it, says its pid,
  // then does nothing any of the waits below is for.
  const std::string background = "sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; ";
  struct Case {
    const char* waiting_for;
    std::string script;
    std::function<void(Child&)> wait;
    bool intercept_polls = false;
  };
  const Case cases[] = {
      {"to write a line on standard output", "exec sleep 1000", [](Child& c) { c.read_stdout_line(); }},
      {"to write a line on standard error", "exec sleep 1000", [](Child& c) { c.read_stderr_line(); }},
      {"to take more of its standard input", "exec sleep 1000",
       [](Child& c) { c.write_stdin(std::string(1 << 20, 'x')); }},
      {"to call poll or ppoll", "exec sleep 1000", [](Child& c) { c.await_poll(); }, true},
      {"to close its standard output and standard error", "exec sleep 1000", [](Child& c) { c.wait(); }},
      {"to exit", "exec >&- 2>&-; exec sleep 1000", [](Child& c) { c.wait(); }},
  };
  bool skipped_poll_case = false;
  for (const Case& c : cases) {
    if (c.intercept_polls && under_emulation()) {
      skipped_poll_case = true;
      continue;
    }
    Child child({.args = {"-c", background + c.script},
                 .program = "/bin/sh",
                 .intercept_polls = c.intercept_polls,
                 // The shell is not instrumented: no stretch for sanitizer builds.
                 .deadline = std::chrono::milliseconds(500) / deadline_scale});
    const std::optional<std::string> pid = child.read_stdout_line();
    ASSERT_TRUE(pid) << c.waiting_for;
    const int started = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(*pid), 0));
    ASSERT_GE(started, 0) << c.waiting_for;
    try {
      c.wait(child);
      ADD_FAILURE() << "no timeout when waiting for the child " << c.waiting_for;
    } catch (const Timeout& timeout) {
      const std::string message = timeout.what();
      EXPECT_TRUE(message.starts_with("timed out after ")) << message;
      EXPECT_NE(message.find("` (pid "), std::string::npos) << message;
      EXPECT_NE(message.find(std::string(") ") + c.waiting_for + ", at process_test.cpp:"), std::string::npos)
          << message;
    }
    // The shell is reaped: this process has no child left at all.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.waiting_for;
    EXPECT_EQ(errno, ECHILD) << c.waiting_for;
    // And what it started was killed with it (killing is not instant, so
    // this waits for the end).
    pollfd ended{started, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, static_cast<int>(ordinary_deadline.count())), 1) << c.waiting_for;
    ::close(started);
  }
  if (skipped_poll_case) GTEST_SKIP() << "the wait for a poll: " << no_seccomp_under_emulation;
}

}  // namespace
}  // namespace velpow::testing
