#include "grind/control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

namespace velpow::grind {
namespace {

TEST(ClampThrottle, KeepsTheCellWithinItsRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in, out;
  };
  for (const Case& c : {Case{0.5, 0.5}, Case{0.05, 0.05}, Case{1.0, 1.0}, Case{7.5, 1.0}, Case{inf, 1.0},
                        Case{0.0, 0.05}, Case{-3, 0.05}, Case{-inf, 0.05}, Case{0.04999, 0.05}}) {
    EXPECT_EQ(clamp_throttle(c.in), c.out) << c.in;
  }
  EXPECT_EQ(clamp_throttle(std::nan("")), 0.05);
  EXPECT_EQ(ThrottleCell(std::nan("")).load(), 0.05);
}

TEST(ControlLine, RecognisesOnlyTheExactCommand) {
  struct Case {
    std::string line;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"THROTTLE 0.5", 0.5},
      {"THROTTLE .5", 0.5},
      {"THROTTLE 5e-1", 0.5},
      {"THROTTLE +0.50", 0.5},
      {"   THROTTLE    0.5   \r", 0.5},
      {"\xE3\x80\x80THROTTLE 0.25\xC2\xA0", 0.25},  // Unicode spaces trim too
      {"THROTTLE 2", 2.0},
      {"THROTTLE inf", inf},
      {"THROTTLE 1e999", inf},
      {"THROTTLE 1e-999", 0.0},
      {"THROTTLE -1", -1.0},
      {"throttle 0.5", std::nullopt},
      {"THROTTLE\t0.5", std::nullopt},
      {"THROTTLE0.5", std::nullopt},
      {"THROTTLE 0,5", std::nullopt},
      {"THROTTLE 0.5 0.6", std::nullopt},
      {"THROTTLE 0x1p-1", std::nullopt},
      {"THROTTLE", std::nullopt},
      {"THROTTLE ", std::nullopt},
      {"", std::nullopt},
      {"THROTTLE 0.5\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_control_line(c.line), c.value) << c.line;
  EXPECT_TRUE(std::isnan(*parse_control_line("THROTTLE NaN")));
}

// A scripted input: each element is a chunk of bytes or a failing read. A
// chunk larger than the reader's buffer arrives over several reads.
class ScriptedInput {
 public:
  struct Step {
    Step(const char* b) : bytes(b) {}
    Step(std::string b) : bytes(std::move(b)) {}
    Step(int e) : error(e) {}
    std::string bytes;
    int error = 0;  // errno of a failed read, or 0 for bytes
  };
  // `await_results`: what each wait for input on EAGAIN answers; true once
  // they run out.
  explicit ScriptedInput(std::deque<Step> steps, std::deque<bool> await_results = {})
      : steps_(std::move(steps)), await_results_(std::move(await_results)) {}

  ControlInput input() {
    return {[this](std::span<char> buffer) -> ssize_t {
              if (steps_.empty()) return 0;
              Step& step = steps_.front();
              if (step.error != 0) {
                errno = step.error;
                steps_.pop_front();
                return -1;
              }
              const std::size_t n = std::min(step.bytes.size(), buffer.size());
              std::copy_n(step.bytes.begin(), n, buffer.begin());
              step.bytes.erase(0, n);
              if (step.bytes.empty()) steps_.pop_front();
              return static_cast<ssize_t>(n);
            },
            [this](std::chrono::nanoseconds delay) { waits.push_back(delay); },
            [this] {
              ++awaits;
              if (await_results_.empty()) return true;
              const bool result = await_results_.front();
              await_results_.pop_front();
              return result;
            }};
  }

  std::vector<std::chrono::nanoseconds> waits;
  int awaits = 0;

 private:
  std::deque<Step> steps_;
  std::deque<bool> await_results_;
};

// A command padded with spaces to exactly `bytes` bytes.
std::string padded(const std::string& command, std::size_t bytes) {
  return command + std::string(bytes - command.size(), ' ');
}

// The cell after each line is only observable at the end, so each script
// ends with the line whose value it checks.
TEST(ControlLoop, StoresTheLastValidCommandOfItsInput) {
  struct Case {
    const char* what;
    double initial;
    std::deque<ScriptedInput::Step> chunks;
    double expected;
  };
  const Case cases[] = {
      {"lines split across reads", 1.0, {"THROT", "TLE 0.3\r\nnoise\nTHROTTLE 0", ".7\n"}, 0.7},
      {"a last line without newline", 1.0, {"THROTTLE 0.5\nTHROTTLE 0.25"}, 0.25},
      {"ignored lines", 0.5, {"throttle 0.1\nTHROTTLE x\nTHROTTLE\t0.2\n\xff\xfeTHROTTLE 0.3\n"}, 0.5},
      {"an invalid UTF-8 line", 1.0, {"THROTTLE 0.\xff\nTHROTTLE 0.4\n"}, 0.4},
      {"no input at all", 0.3, {}, 0.3},
      {"clamped above", 0.5, {"THROTTLE 2\n"}, 1.0},
      {"clamped below", 0.5, {"THROTTLE -inf\n"}, 0.05},
      {"NaN", 0.5, {"THROTTLE NaN\n"}, 0.05},
      {"underflow to zero", 0.5, {"THROTTLE 1e-999\n"}, 0.05},
      // Lines are kept up to 4096 bytes, over more than one read.
      {"a line of the longest kept length", 1.0, {padded("THROTTLE 0.5", max_line_bytes) + "\n"}, 0.5},
      {"a line one byte too long", 1.0, {"THROTTLE 0.25\n" + padded("THROTTLE 0.5", max_line_bytes + 1) + "\n"}, 0.25},
      {"a valid line after a very long one", 1.0, {padded("THROTTLE 0.5", 20001) + "\nTHROTTLE 0.75\n"}, 0.75},
      {"a very long last line", 1.0, {"THROTTLE 0.75\n" + padded("THROTTLE 0.5", 20001)}, 0.75},
      {"a very long line split across chunks", 1.0,
       {"THROTTLE 0.25\nTHROTTLE 0.5", std::string(20000, ' '), "\nTHROTTLE", " 0.75\n"}, 0.75},
      // A non-blocking input with nothing yet mid-line: the line goes on.
      {"input not there yet", 1.0, {"THROTTLE 0.", EAGAIN, EWOULDBLOCK, "3\n"}, 0.3},
  };
  for (const Case& c : cases) {
    ThrottleCell cell(c.initial);
    ScriptedInput script(c.chunks);
    run_control_loop(cell, script.input());
    EXPECT_EQ(cell.load(), c.expected) << c.what;
    EXPECT_TRUE(script.waits.empty()) << c.what;
  }
}

TEST(ControlLoop, NothingToReadYetWaitsForInputAndKeepsTheLine) {
  ThrottleCell cell(1.0);
  ScriptedInput script({"THROTTLE 0.", EAGAIN, EAGAIN, "4\n"}, {true, false});
  run_control_loop(cell, script.input());
  EXPECT_EQ(cell.load(), 0.4);
  EXPECT_EQ(script.awaits, 2);
  // Only the wait that failed backs off, and it drops nothing.
  EXPECT_EQ(script.waits, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1)});
}

TEST(ControlLoop, ReadErrorsDropTheLineInProgressAndBackOff) {
  ThrottleCell cell(1.0);
  std::deque<ScriptedInput::Step> steps{"THROTTLE 0.", EINTR, "5\n"};  // interrupted: the line goes on
  steps.insert(steps.end(), {"THROTTLE 0.0", EIO});                     // this partial line is dropped
  for (int i = 0; i < 13; ++i) steps.push_back(EIO);
  steps.insert(steps.end(), {"6\nTHROTTLE 0.75\n", EIO, EBADF, "THROTTLE 0.1\n"});
  ScriptedInput script(steps);
  run_control_loop(cell, script.input());
  // "6" alone is no command, 0.75 applies, and a closed descriptor ends input.
  EXPECT_EQ(cell.load(), 0.75);
  using std::chrono::milliseconds;
  ASSERT_EQ(script.waits.size(), 15u);
  EXPECT_EQ(script.waits[0], milliseconds(1));
  EXPECT_EQ(script.waits[1], milliseconds(2));
  EXPECT_EQ(script.waits[9], milliseconds(512));
  EXPECT_EQ(script.waits[10], milliseconds(1000));  // capped
  EXPECT_EQ(script.waits[13], milliseconds(1000));
  EXPECT_EQ(script.waits[14], milliseconds(1));  // a good read resets the delay
}

TEST(ControlLoop, ReadsLongLinesFromARealPipeToTheirEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Longer than a single read: the line is examined only once complete; then
  // a line far beyond the kept length is read to its end and ignored.
  const std::string input = padded("THROTTLE 0." + std::string(40, '2'), max_line_bytes) + "\n" +
                            "THROTTLE 0.5" + std::string(20000, '5') + "\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  ThrottleCell cell(1.0);
  const int fd = fds[0];
  run_control_loop(cell, {[fd](std::span<char> b) { return ::read(fd, b.data(), b.size()); },
                          [](std::chrono::nanoseconds) { ADD_FAILURE() << "no read failed"; },
                          [] { return true; }});
  ::close(fd);
  EXPECT_DOUBLE_EQ(cell.load(), 0.2222222222222222);
}

}  // namespace
}  // namespace velpow::grind
