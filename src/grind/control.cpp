#include "grind/control.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <thread>

#include "base/fault.hpp"
#include "base/text.hpp"

namespace velpow::grind {
namespace {

constexpr std::string_view command_prefix = "THROTTLE ";
constexpr std::chrono::nanoseconds first_retry_delay = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(1);
constexpr std::size_t read_chunk_bytes = 4096;
// The thread only reads and parses; a small stack is plenty.
constexpr std::size_t control_stack_bytes = 256 * 1024;

void handle_line(ThrottleCell& cell, std::string_view line) {
  if (const auto throttle = parse_control_line(line)) cell.store(*throttle);
}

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
  };
}

void run_control_loop(ThrottleCell& cell, const ControlInput& input) {
  std::string line;
  char chunk[read_chunk_bytes];
  std::chrono::nanoseconds retry_delay{0};
  for (;;) {
    const ssize_t n = input.read(chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) break;  // no standard input at all: nothing will come
      // The bytes read so far for this line may have lost some in between:
      // drop them and start over with what follows.
      line.clear();
      retry_delay = retry_delay.count() == 0 ? first_retry_delay : std::min(2 * retry_delay, max_retry_delay);
      input.wait(retry_delay);
      continue;
    }
    retry_delay = std::chrono::nanoseconds{0};
    if (n == 0) break;
    std::string_view data(chunk, static_cast<std::size_t>(n));
    for (std::size_t newline = data.find('\n'); newline != std::string_view::npos; newline = data.find('\n')) {
      line.append(data.substr(0, newline));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handle_line(cell, line);
      line.clear();
      data.remove_prefix(newline + 1);
    }
    line.append(data);
  }
  if (!line.empty()) handle_line(cell, line);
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
    fault_stop("failed to spawn thread: " + os_error_text(rc));
  }
}

}  // namespace velpow::grind
