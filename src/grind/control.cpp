#include "grind/control.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <thread>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "process/fault.hpp"

namespace velpow::grind {
namespace {

constexpr std::string_view command_prefix = msg::throttle_command.text;
constexpr std::chrono::nanoseconds first_retry_delay = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(1);
constexpr std::size_t read_chunk_bytes = 4096;
// The thread only reads and parses; a small stack is plenty.
constexpr std::size_t control_stack_bytes = 256 * 1024;

void handle_line(ThrottleCell& cell, std::string_view line) {
  if (const auto throttle = parse_control_line(line)) cell.store(*throttle);
}

// The line in progress: at most max_line_bytes of it are kept.
class PendingLine {
 public:
  void append(std::string_view piece) {
    if (overlong_) return;
    if (piece.size() > max_line_bytes - bytes_.size()) {
      overlong_ = true;
      std::string().swap(bytes_);  // give back what the long line made it hold
      return;
    }
    bytes_.append(piece);
  }

  // The line is complete: examine it (unless it was too long) and start anew.
  void finish(ThrottleCell& cell) {
    if (!overlong_) {
      std::string_view line = bytes_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle_line(cell, line);
    }
    drop();
  }

  void drop() {
    bytes_.clear();
    overlong_ = false;
  }

  bool empty() const { return bytes_.empty() && !overlong_; }

 private:
  std::string bytes_;
  bool overlong_ = false;
};

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void* control_thread_main(void* arg) {
  const std::unique_ptr<std::shared_ptr<ThrottleCell>> cell(static_cast<std::shared_ptr<ThrottleCell>*>(arg));
  pthread_setname_np(pthread_self(), "vel-pow-control");
  run_control_loop(**cell, standard_input());
  return nullptr;
}

}  // namespace

double clamp_throttle(double throttle) {
  return std::fmin(std::fmax(throttle, min_throttle), max_throttle);
}

std::optional<double> parse_control_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  const std::string_view trimmed = text::trim(line);
  if (!trimmed.starts_with(command_prefix)) return std::nullopt;
  return text::parse_float(text::trim(trimmed.substr(command_prefix.size())));
}

ControlInput standard_input() {
  return {
      [](std::span<char> buffer) { return ::read(STDIN_FILENO, buffer.data(), buffer.size()); },
      [](std::chrono::nanoseconds delay) { std::this_thread::sleep_for(delay); },
      [] {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        for (;;) {
          if (::poll(&input, 1, -1) >= 0) return true;
          if (errno != EINTR) return false;
        }
      },
  };
}

void run_control_loop(ThrottleCell& cell, const ControlInput& input) {
  PendingLine line;
  char chunk[read_chunk_bytes];
  std::chrono::nanoseconds retry_delay{0};
  const auto back_off = [&] {
    retry_delay = retry_delay.count() == 0 ? first_retry_delay : std::min(2 * retry_delay, max_retry_delay);
    input.wait(retry_delay);
  };
  for (;;) {
    const ssize_t n = input.read(chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) break;  // no standard input at all: nothing will come
      if (would_block(errno)) {
        // A non-blocking descriptor with nothing to read yet is no failure:
        // the line goes on once more bytes come.
        if (input.await_input()) {
          retry_delay = std::chrono::nanoseconds{0};
        } else {
          back_off();
        }
        continue;
      }
      // The bytes read so far for this line may have lost some in between:
      // drop them and start over with what follows.
      line.drop();
      back_off();
      continue;
    }
    retry_delay = std::chrono::nanoseconds{0};
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    for (std::size_t newline = data.find('\n'); newline != std::string_view::npos; newline = data.find('\n')) {
      line.append(data.substr(0, newline));
      line.finish(cell);
      data.remove_prefix(newline + 1);
    }
    line.append(data);
  }
  if (!line.empty()) line.finish(cell);
}

void start_control_thread(std::shared_ptr<ThrottleCell> cell) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, control_stack_bytes);
  auto* reference = new std::shared_ptr<ThrottleCell>(std::move(cell));
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, control_thread_main, reference);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete reference;
    fault_stop(msg::format<msg::spawn_failed>(os_error_text(rc)));
  }
}

}  // namespace velpow::grind
