#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "base/hex.hpp"
#include "base/output.hpp"
#include "cli/operands.hpp"
#include "cli/pinning.hpp"
#include "grind/driver.hpp"
#include "pow/pow.hpp"

namespace velpow::cli {
namespace {

int usage_error() {
  print_text(Stream::err, usage_text);
  return exit_usage;
}

int hash_command(std::string_view operand) {
  auto header = decode_hex(operand);
  if (!header) fail(header.error());
  const auto height = pow::header_height(*header);
  if (!height) fail(height.error());
  // The scratch lives only for the computation: it is released before a
  // failure is reported as well as before the digest is printed.
  auto digest = [&] {
    pow::PowScratch scratch = value_or_abort(pow::scratch_for_height(*height));
    return pow::pow_digest(*header, scratch);
  }();
  if (!digest) fail("argon2 hashing failed: " + digest.error());
  print_line(Stream::out, to_hex(*digest));
  return exit_success;
}

// Validates the operands strictly in order, so the first bad one is the one
// reported; pins the process while it still has a single thread; then hands
// the work to the search.
int grind_command(std::span<const std::string_view> operands) {
  auto header = decode_hex(operands[0]);
  if (!header) fail(header.error());
  const auto target_bytes = decode_hex(operands[1]);
  if (!target_bytes) fail(target_bytes.error());
  Digest target;
  if (target_bytes->size() != target.size()) {
    fail("target must be 32 bytes (64 hex chars), got " + std::to_string(target_bytes->size()) + " bytes");
  }
  std::copy(target_bytes->begin(), target_bytes->end(), target.begin());
  const auto start = parse_bound(operands[2], "start");
  if (!start) fail(start.error());
  const auto end = parse_bound(operands[3], "end");
  if (!end) fail(end.error());
  if (*start > *end) fail("start (" + std::to_string(*start) + ") > end (" + std::to_string(*end) + ")");
  const auto throttle = parse_throttle(operands[4]);
  if (!throttle) fail(throttle.error());
  const bool continuous = operands.size() > 5 && parse_continuous(operands[5]);
  if (const auto pinned = pin_requested_cpu(); !pinned) fail(pinned.error());

  const auto status = grind::grind(std::move(*header), target, *start, *end, continuous, *throttle);
  if (!status) fail(status.error());
  return *status;
}

}  // namespace

void fail(std::string_view message) {
  print_line(Stream::err, "error: " + std::string(message));
  std::fflush(stdout);
  std::_Exit(exit_error);
}

int run(std::span<const std::string_view> args) {
  if (args.size() < 2) return usage_error();
  const std::string_view command = args[1];
  if (command == "hash") {
    if (args.size() != 3) return usage_error();
    return hash_command(args[2]);
  }
  if (command == "grind") {
    if (args.size() != 7 && args.size() != 8) return usage_error();
    return grind_command(args.subspan(2));
  }
  print_text(Stream::err, "unknown subcommand: " + std::string(command) + "\n");
  return usage_error();
}

}  // namespace velpow::cli
