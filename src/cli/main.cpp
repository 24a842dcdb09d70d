// Process entry of vel-pow.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/crypto_alloc.hpp"
#include "process/fault.hpp"

namespace {

// What a controlling program can see before any command runs: missing
// standard descriptors are replaced by /dev/null so that a later write never
// lands in some other file that took the number; a reader that went away
// turns into a write error (status 101) rather than a silent SIGPIPE death.
void prepare_process() {
  velpow::cli::route_libcrypto_allocations();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!velpow::text::is_valid_utf8(arg)) {
      velpow::fault_stop(velpow::msg::format<velpow::msg::argument_not_utf8>(i, velpow::text::quote_string(arg)));
    }
    args.push_back(arg);
  }
  const int status = velpow::cli::run(args);
  std::fflush(stdout);
  return status;
}
