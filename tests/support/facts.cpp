// Writes the facts that tests outside C++ check against, taken from the
// headers the product is built from: known digests, the header layout, the
// program's exit statuses, variables and messages, and the library's status
// texts. One line each, "kind name value", with "\n" and "\\" escaped, so
// that a shell finds a digest with awk and Python splits a line twice.
//
//   velpow_facts <output-file>
#include <velpow.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/messages.hpp"
#include "cli/commands.hpp"
#include "grind/control.hpp"
#include "base/text.hpp"
#include "base/variables.hpp"
#include "pow/header.hpp"
#include "pow/known_vectors.hpp"
#include "process/fault.hpp"

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

// Every status of velpow.h; the manual-page check fails on one it lacks.
#define VELPOW_STATUS(name) {#name, name}
constexpr struct {
  const char* name;
  int value;
} statuses[] = {
    VELPOW_STATUS(VELPOW_OK),          VELPOW_STATUS(VELPOW_ERR_NULL),  VELPOW_STATUS(VELPOW_ERR_SHORT_HEADER),
    VELPOW_STATUS(VELPOW_ERR_FLAGS),   VELPOW_STATUS(VELPOW_ERR_NOMEM), VELPOW_STATUS(VELPOW_ERR_ARGON2),
    VELPOW_STATUS(VELPOW_ERR_INTERNAL), VELPOW_STATUS(VELPOW_ERR_OVERLAP),
};
#undef VELPOW_STATUS

#define VELPOW_FLAG(name) {#name, name}
constexpr struct {
  const char* name;
  std::uint32_t value;
} flags[] = {
    VELPOW_FLAG(VELPOW_PREFETCH_DEFAULT), VELPOW_FLAG(VELPOW_PREFETCH_NONE), VELPOW_FLAG(VELPOW_PREFETCH_T0),
    VELPOW_FLAG(VELPOW_PREFETCH_T1),      VELPOW_FLAG(VELPOW_PREFETCH_NTA),  VELPOW_FLAG(VELPOW_PREFETCH_MASK),
    VELPOW_FLAG(VELPOW_BMI2),             VELPOW_FLAG(VELPOW_ONE_LANE),      VELPOW_FLAG(VELPOW_RESERVE_LEGACY),
    VELPOW_FLAG(VELPOW_LANES_MASK),
};
#undef VELPOW_FLAG

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: velpow_facts <output-file>\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1]);
  for (const auto* table : {&velpow::known::sandglass_vectors(), &velpow::known::legacy_vectors()}) {
    for (const auto& v : *table) {
      const std::string message = velpow::to_hex(v.message);
      out << "vector " << v.name << ' ' << (message.empty() ? "-" : message) << ' ' << v.digest_hex << '\n';
    }
  }
  namespace pow = velpow::pow;
  out << "constant fork_height " << pow::fork_height << '\n'
      << "constant header_bytes " << pow::header_bytes << '\n'
      << "constant nonce_offset " << pow::nonce_offset << '\n'
      << "constant nonce_bytes " << pow::nonce_bytes << '\n';
  // The control channel's grammar, which a controller copies: the longest
  // line kept, the throttle's bounds, the white space trimmed (code points).
  out << "control line_bytes " << velpow::grind::max_line_bytes << '\n'
      << "control throttle_min " << velpow::grind::min_throttle << '\n'
      << "control throttle_max " << velpow::grind::max_throttle << '\n'
      << "control white_space ";
  const char* separator = "";
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (velpow::text::is_white_space(c)) {
      out << separator << std::hex << static_cast<unsigned long>(c) << std::dec;
      separator = ",";
    }
  }
  out << '\n';
  // A shell shows a process ended by SIGABRT (after the abort message) so.
  constexpr int abort_status = 128 + 6;
  out << "exit success " << velpow::cli::exit_success << '\n'
      << "exit error " << velpow::cli::exit_error << '\n'
      << "exit usage " << velpow::cli::exit_usage << '\n'
      << "exit fault " << velpow::fault_exit_status << '\n'
      << "exit abort " << abort_status << '\n';
  for (const char* variable : velpow::program_variables) out << "variable " << variable << '\n';
#define VELPOW_MESSAGE_FACT(row, row_kind, row_text) \
  out << "message " #row " " #row_kind " " << escaped(velpow::msg::row.text) << '\n';
  VELPOW_MESSAGES(VELPOW_MESSAGE_FACT)
#undef VELPOW_MESSAGE_FACT
  out << "text fault_prefix " << escaped(velpow::msg::fault_prefix) << '\n';
  for (const auto& status : statuses) {
    out << "strerror " << status.name << ' ' << velpow_strerror(status.value) << '\n';
    out << "status " << status.name << ' ' << status.value << '\n';
  }
  // The library's flags and lane counts, as velpow.h spells them, for the
  // binding's own copies.
  for (const auto& flag : flags) out << "flag " << flag.name << ' ' << flag.value << '\n';
  for (std::size_t n = 1; n <= velpow_max_lanes(); ++n) out << "flag VELPOW_LANES(" << n << ") " << VELPOW_LANES(n) << '\n';
  out << "constant version_number " << VELPOW_VERSION_NUMBER << '\n'
      << "constant max_lanes " << velpow_max_lanes() << '\n';
  out.close();
  return out ? 0 : 1;
}
