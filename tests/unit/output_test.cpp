#include "process/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velpow {
namespace {

// A scripted descriptor: each write takes what the next answer says.
struct FakeDescriptor {
  struct Answer {
    ssize_t taken;  // bytes taken, or -1 with `error`
    int error = 0;
  };
  static inline std::vector<Answer> answers;  // consumed from the front; then all is taken
  static inline std::string written;
  static inline std::vector<pollfd> polls;
  static inline int poll_error = 0;

  static void reset(std::vector<Answer> script) {
    answers = std::move(script);
    written.clear();
    polls.clear();
    poll_error = 0;
  }
  static ssize_t write(int, const void* data, std::size_t bytes) {
    Answer answer{static_cast<ssize_t>(bytes)};
    if (!answers.empty()) {
      answer = answers.front();
      answers.erase(answers.begin());
    }
    if (answer.taken < 0) {
      errno = answer.error;
      return -1;
    }
    // Only the bytes taken are recorded, so a caller that resends or skips part of the text after
    // a short write leaves a wrong result here.
    written.append(static_cast<const char*>(data), static_cast<std::size_t>(answer.taken));
    return answer.taken;
  }
  static int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(timeout_ms, -1);
    polls.push_back(fds[0]);
    if (poll_error != 0) {
      errno = poll_error;
      return -1;
    }
    fds[0].revents = POLLOUT;
    return 1;
  }
  static OutputSystem system() { return {write, poll}; }
};

TEST(PrintText, WaitsForRoomWhenTheStreamIsFullForNow) {
  // Of the 12 bytes, 3 and then 2 are taken, and the last 7 go out once the script is used up.
  // EAGAIN and EWOULDBLOCK each cost one poll; EINTR is retried without one, which is why two
  // polls are expected.
  FakeDescriptor::reset({{3}, {-1, EAGAIN}, {-1, EINTR}, {2}, {-1, EWOULDBLOCK}});
  print_text(Stream::err, "HASHRATE 42\n", FakeDescriptor::system());
  EXPECT_EQ(FakeDescriptor::written, "HASHRATE 42\n");
  ASSERT_EQ(FakeDescriptor::polls.size(), 2u);
  for (const pollfd& p : FakeDescriptor::polls) {
    EXPECT_EQ(p.fd, STDERR_FILENO);
    EXPECT_EQ(p.events, POLLOUT);
  }
}

TEST(PrintTextDeathTest, AFailureIsAFaultStopNamingTheStream) {
  struct Case {
    const char* what;
    Stream stream;
    std::vector<FakeDescriptor::Answer> answers;
    int poll_error;
    std::string report;
  };
  // The reports are regular expressions, hence the escaped parentheses. In the second case 4 of
  // the 7 bytes are taken first, which leaves the 3 that the message names.
  const Case cases[] = {
      {"broken pipe", Stream::out, {{-1, EPIPE}}, 0, R"(failed printing to stdout: Broken pipe \(os error 32\))"},
      // Taking nothing of a non-empty text would repeat the write for ever.
      {"nothing taken", Stream::out, {{4}, {0}}, 0, "failed printing to stdout: the system took none of 3 bytes"},
      {"waiting for room fails", Stream::err, {{-1, EAGAIN}}, ENOMEM,
       R"(failed printing to stderr: Cannot allocate memory \(os error 12\))"},
  };
  for (const Case& c : cases) {
    // The block runs in a child process, so the script is set inside it, and poll_error after the
    // reset that would clear it.
    EXPECT_EXIT(
        {
          FakeDescriptor::reset(c.answers);
          FakeDescriptor::poll_error = c.poll_error;
          print_text(c.stream, "SOLVED\n", FakeDescriptor::system());
        },
        ::testing::ExitedWithCode(101), c.report)
        << c.what;
  }
}

}  // namespace
}  // namespace velpow
