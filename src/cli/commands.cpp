#include "cli/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/output.hpp"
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
  if (header->size() < pow::height_bytes) {
    fail("header too short for height: " + std::to_string(header->size()) + " bytes");
  }
  // The scratch lives only for the computation: it is released before a
  // failure is reported as well as before the digest is printed.
  auto digest = [&] {
    pow::PowScratch scratch = pow::scratch_for_height(pow::height_of(*header));
    return pow::pow_digest(*header, scratch);
  }();
  if (!digest) fail("argon2 hashing failed: " + digest.error());
  print_line(Stream::out, to_hex(*digest));
  return exit_success;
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
  print_text(Stream::err, "unknown subcommand: " + std::string(command) + "\n");
  return usage_error();
}

}  // namespace velpow::cli
