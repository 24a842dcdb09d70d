#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/hex.hpp"
#include "base/messages.hpp"
#include "cli/operands.hpp"
#include "cli/pinning.hpp"
#include "cli/settings.hpp"
#include "grind/driver.hpp"
#include "pow/scratch.hpp"
#include "pow/pow.hpp"
#include "process/fault.hpp"
#include "process/output.hpp"

namespace velpow::cli {
namespace {

int usage_error() {
  print_text(Stream::err, msg::usage.text);
  return exit_usage;
}

// The hash command's scratch: only what the header's height asks for, for
// the one computation; memory that cannot be had aborts, as every allocation
// of this program does. The kernel is the process's, decided only for a
// header that runs it.
class CommandScratch {
 public:
  const pow::KernelVariant& kernel() { return process_kernel(); }
  std::expected<pow::TableSpan, memory::OutOfMemory> table() {
    if (!table_) table_.emplace(value_or_abort(pow::WordTable::create()));
    return table_->words();
  }
  std::expected<pow::Argon2Span, memory::OutOfMemory> argon2() {
    if (!argon2_) argon2_.emplace(value_or_abort(pow::Argon2Memory::create()));
    return argon2_->blocks();
  }

 private:
  std::optional<pow::WordTable> table_;
  std::optional<pow::Argon2Memory> argon2_;
};

int hash_command(std::string_view operand) {
  auto header = decode_hex(operand);
  if (!header) fail(header.error());
  // The scratch lives only for the computation: it is released before a
  // failure is reported as well as before the digest is printed.
  auto digest = [&] {
    CommandScratch scratch;
    return pow::pow_digest(*header, scratch);
  }();
  if (!digest) {
    const pow::DigestFailure& failure = digest.error();
    if (const auto* short_header = std::get_if<pow::ShortHeader>(&failure)) {
      fail(msg::format<msg::short_header>(short_header->length));
    }
    if (const auto* argon2 = std::get_if<pow::Argon2Failure>(&failure)) {
      fail(msg::format<msg::argon2_failed>(argon2->reason()));
    }
    allocation_failed(std::get<memory::OutOfMemory>(failure).bytes);
  }
  print_line(Stream::out, msg::format<msg::digest_line>(to_hex(*digest)));
  return exit_success;
}

// Asked by a search from the fork height on, once: a legacy search never
// asks, and a batched one runs no one-lane kernel, so both leave MODE and
// BMI2_MODE undecided (and the processor unasked).
grind::BatchChoice batch_choice() {
  grind::BatchChoice choice;
  choice.lanes = search_lanes();
  if (choice.lanes == 1) choice.kernel = &process_kernel();
  return choice;
}

// Validates the operands strictly in order, so the first bad one is the one
// reported; pins the process while it still has a single thread; then hands
// the work to the search.
int grind_command(std::span<const std::string_view> operands) {
  const auto header_bytes = decode_hex(operands[0]);
  if (!header_bytes) fail(header_bytes.error());
  const auto target_bytes = decode_hex(operands[1]);
  if (!target_bytes) fail(target_bytes.error());
  Digest target;
  if (target_bytes->size() != target.size()) fail(msg::format<msg::target_length>(target_bytes->size()));
  std::copy(target_bytes->begin(), target_bytes->end(), target.begin());
  const auto start = parse_bound(operands[2], "start");
  if (!start) fail(start.error());
  const auto end = parse_bound(operands[3], "end");
  if (!end) fail(end.error());
  if (*start > *end) fail(msg::format<msg::start_after_end>(*start, *end));
  const auto throttle = parse_throttle(operands[4]);
  if (!throttle) fail(throttle.error());
  const bool continuous = operands.size() > 5 && parse_continuous(operands[5]);
  if (const auto pinned = pin_requested_cpu(); !pinned) fail(pinned.error());
  // The header's length is reported only after every operand and the
  // pinning have passed, and before the search starts its thread or takes
  // memory.
  const auto header = grind::search_header(*header_bytes);
  if (!header) fail(header.error());

  grind::grind({.header = *header,
                .target = target,
                .start = *start,
                .end = *end,
                .throttle = *throttle,
                .continuous = continuous,
                .batch = batch_choice});
  return exit_success;
}

}  // namespace

void fail(std::string_view message) {
  print_line(Stream::err, msg::format<msg::error_line>(message));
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
  print_line(Stream::err, msg::format<msg::unknown_subcommand>(command));
  return usage_error();
}

}  // namespace velpow::cli
