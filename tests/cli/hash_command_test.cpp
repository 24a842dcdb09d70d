// The hash command and the process-level behaviour every command shares, seen
// from outside: arguments, streams, exit statuses.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "emulation.hpp"
#include "process.hpp"
#include "vectors.hpp"

namespace velpow::testing {
namespace {

const std::string usage =
    "usage:\n"
    "  vel-pow hash <header-hex>\n"
    "  vel-pow grind <header-hex> <target-hex> <start> <end> <throttle> [continuous]\n";

Outcome hash(const std::string& operand) { return run({.args = {"hash", operand}}); }

TEST(HashCommand, PrintsTheDigestLine) {
  ASSERT_EQ(known_message_hex("fork_height_4_bytes"), "0000830e");
  const Outcome o = hash("0000830e");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, known_digest("fork_height_4_bytes") + "\n");
  EXPECT_EQ(o.err, "");
}

TEST(HashCommand, HashesLegacyAndLongHeadersWhole) {
  // Every known digest, legacy Argon2id below the fork height included.
  for (const auto* table : {&sandglass_vectors(), &legacy_vectors()}) {
    for (const SandglassVector& v : *table) {
      if (v.message.size() < 4) continue;  // too short for a height
      const Outcome o = hash(to_hex(v.message));
      EXPECT_EQ(o.exit_code, 0) << v.name;
      EXPECT_EQ(o.out, std::string(v.digest_hex) + "\n") << v.name;
    }
  }

  const std::string header_148 = known_message_hex("header_148_nonce_0");
  ASSERT_EQ(header_148, "0000830e" + std::string(288, '0'));
  const Outcome o = hash(header_148);
  // No upper bound on the length: 149 and 1000 bytes hash, and differently.
  const Outcome longer = hash(header_148 + "00");
  const Outcome longest = hash("0000830e" + std::string(1992, '0'));
  EXPECT_EQ(longer.exit_code, 0);
  EXPECT_EQ(longest.exit_code, 0);
  EXPECT_EQ(longer.out.size(), 65u);
  EXPECT_NE(longer.out, o.out);
  EXPECT_NE(longest.out, longer.out);
}

// An independent Argon2id: the Debian argon2 tool, which takes the password on
// standard input (up to 127 bytes) and prints the raw tag.
TEST(HashCommand, LegacyDigestsMatchTheArgon2Tool) {
  const auto argon2 = find_in_path("argon2");
  if (!argon2) GTEST_SKIP() << "the argon2 command-line tool is not installed (Debian package argon2)";
  const std::string headers[] = {
      "00000000",
      "0000830d0a0d0a20ff00",  // newlines, a space and 0xff inside the password
      "00000001" + std::string(240, 'a') + "0a",  // 127 bytes, the tool's limit
  };
  for (const std::string& header : headers) {
    std::string bytes;
    for (std::size_t i = 0; i < header.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(header.substr(i, 2), nullptr, 16));
    }
    const Outcome reference = run(
        {.args = {"quillstar-work-r7q", "-id", "-t", "1", "-k", "32768", "-p", "1", "-l", "32", "-r"},
         .program = *argon2},
        bytes);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    EXPECT_EQ(hash(header).out, reference.out) << header;
  }
}

TEST(HashCommand, ReportsBadOperandsThroughError) {
  struct Case {
    std::string operand;
    std::string err;
  };
  const Case cases[] = {
      {"", "error: header too short for height: 0 bytes\n"},
      {"   ", "error: header too short for height: 0 bytes\n"},
      {"0000830", "error: hex string has odd length (7)\n"},
      {"0000830g", "error: invalid hex char: 'g'\n"},
      {"000083", "error: header too short for height: 3 bytes\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = hash(c.operand);
    EXPECT_EQ(o.exit_code, 1) << c.operand;
    EXPECT_EQ(o.err, c.err) << c.operand;
    EXPECT_EQ(o.out, "") << c.operand;
  }
}

TEST(Dispatch, UsageErrorsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{"hash"}, usage},
      {{"hash", "0000830e", "00"}, usage},
      {{"HASH", "0000830e"}, "unknown subcommand: HASH\n" + usage},
      {{"hash ", "0000830e"}, "unknown subcommand: hash \n" + usage},
      {{"", "0000830e"}, "unknown subcommand: \n" + usage},
  };
  for (const Case& c : cases) {
    const Outcome o = run({.args = c.args});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Process, NonUtf8ArgumentIsAFaultStopBeforeDispatch) {
  for (const Launch& launch : {Launch{.args = {"hash", "00\xff"}}, Launch{.args = {"\xc3("}},
                               Launch{.args = {"hash", "0000830e"}, .argv0 = "/tmp/vel\xff"},
                               Launch{.args = {"\xf4\x90\x80\x80"}},  // U+110000
                               Launch{.args = {"hash", "\xed\xa0\x80"}}}) {  // U+D800, a surrogate
    const Outcome o = run(launch);
    EXPECT_EQ(o.exit_code, 101);
    EXPECT_NE(o.err.find("not valid UTF-8"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("usage"), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
}

// The edges of the code space that are valid reach the command unchanged.
TEST(Process, ArgumentsAtTheEdgesOfTheCodeSpaceAreText) {
  for (const std::string word : {"\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80"}) {  // U+10FFFF, U+D7FF, U+E000
    const Outcome o = run({.args = {word, "0000830e"}});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "unknown subcommand: " + word + "\n" + usage);
  }
  const Outcome o = run({.args = {"hash", "00\xf4\x8f\xbf\xbf"}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "error: invalid hex char: '\xc3\xb4'\n");  // 0xF4 shown as the character U+00F4
}

TEST(Process, WriteIntoAClosedPipeIsAFaultStopNotSigpipe) {
  const Outcome o = run({.args = {"hash", "0000830e"}, .close_stdout_reader = true});
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_code, 101);
  EXPECT_NE(o.err.find("failed printing to stdout: Broken pipe (os error 32)"), std::string::npos)
      << o.err;
}

TEST(Process, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // Without the reopening, the digest write would fail on a closed descriptor.
  Outcome o = run({.args = {"hash", "0000830e"}, .closed_fds = {STDIN_FILENO, STDOUT_FILENO}});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "");
  o = run({.args = {"hash", "zz"}, .closed_fds = {STDERR_FILENO}});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "");
}

TEST(Process, MemoryExhaustionNamesTheSizeAndAborts) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
  if (under_emulation()) GTEST_SKIP() << no_address_space_limit_under_emulation;
  // 24 MiB of address space holds the program but not 32 MiB of Argon2 memory.
  const Outcome o = run({.args = {"hash", "00000000"}, .address_space_limit = 24ul << 20});
  EXPECT_EQ(o.signal, SIGABRT);
  EXPECT_EQ(o.err, "memory allocation of 33554432 bytes failed\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace velpow::testing
