#include "grind/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "pow/kernels.hpp"
#include "pow/pow.hpp"
#include "pow/scratch.hpp"
#include "pow/tuning.hpp"
#include "vectors.hpp"

namespace velpow::grind {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ThrottlePause, FollowsTheHashingShare) {
  struct Case {
    double throttle;
    nanoseconds hashing;
    nanoseconds pause;
  };
  const Case cases[] = {
      {1.0, milliseconds(50), nanoseconds(0)},
      {0.5, milliseconds(3), milliseconds(3)},
      {0.5, nanoseconds(800'000), nanoseconds(0)},       // 0.8 ms: below the floor, skipped
      {0.5, nanoseconds(1'000'000), milliseconds(1)},    // exactly the floor
      {0.05, milliseconds(10), milliseconds(190)},
      {0.05, milliseconds(100), milliseconds(1000)},     // 1900 ms capped at a second
      {0.25, milliseconds(1), milliseconds(3)},
      {0.3, milliseconds(1), nanoseconds(2'333'333)},    // rounded to the nearest nanosecond
      {0.05, std::chrono::seconds(2) + nanoseconds(1), milliseconds(1000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(throttle_pause(c.throttle, c.hashing), c.pause) << c.throttle << " " << c.hashing.count();
  }
}

TEST(TargetTest, StrictlyBelowAsABigEndianNumber) {
  Digest target{};
  target[0] = 0x10, target[31] = 0x05;
  Digest digest = target;
  EXPECT_FALSE(is_solution(digest, target));  // equal is no solution
  digest[31] = 0x04;
  EXPECT_TRUE(is_solution(digest, target));
  digest[31] = 0xFF, digest[0] = 0x0F;
  EXPECT_TRUE(is_solution(digest, target));  // the first byte decides
  digest[0] = 0x11, digest[31] = 0x00;
  EXPECT_FALSE(is_solution(digest, target));
  EXPECT_FALSE(is_solution(Digest{}, Digest{}));
}

TEST(NonceField, LowThirtyTwoBitsBigEndianAt112) {
  pow::Header header;
  header.fill(0x77);
  write_nonce(header, 0xFFFFFFFF);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 112, header.begin() + 116),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  write_nonce(header, 0x0102A0B0);
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin() + 111, header.begin() + 117),
            (std::vector<std::uint8_t>{0x77, 0x01, 0x02, 0xA0, 0xB0, 0x77}));
}

// A search on a fake clock: every reading advances it by 5 ms, so each batch
// "hashes" for exactly 5 ms, and sleeping advances it by the pause. The lines
// it prints are kept by stream.
struct FakeSystem {
  nanoseconds clock{0};
  std::vector<nanoseconds> pauses;
  std::shared_ptr<ThrottleCell> cell;
  std::function<void()> after_sleep = [] {};
  int threads_started = 0;
  std::string out, err;

  GrindSystem system() {
    return {[this] {
              const auto t = clock;
              clock += milliseconds(5);
              return t;
            },
            [this](nanoseconds pause) {
              pauses.push_back(pause);
              clock += pause;
              after_sleep();
            },
            [this](std::shared_ptr<ThrottleCell> c) {
              ++threads_started;
              cell = std::move(c);
            },
            [this](Stream stream, std::string_view line) {
              (stream == Stream::out ? out : err).append(line).append("\n");
            }};
  }
};

Digest digest_with_nonce(std::uint32_t nonce) {
  testing::Table table;
  Digest digest;
  pow::sandglass_hash_into(digest, testing::fork_header(148, nonce), table, pow::default_kernel);
  return digest;
}

Digest all_ones() {
  Digest d;
  d.fill(0xFF);
  return d;
}

// The known fork-height header with nonce 0, as a search takes it.
pow::Header fork_header() { return search_header(testing::fork_header(148)).value(); }

TEST(SearchHeader, TakesExactly148Bytes) {
  for (const std::size_t length : {147u, 149u, 0u}) {
    const auto header = search_header(std::vector<std::uint8_t>(length, 0));
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), "header must be 148 bytes, got " + std::to_string(length));
  }
  const auto bytes = testing::fork_header(148, 0x01020304);
  const auto header = search_header(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(std::equal(header->begin(), header->end(), bytes.begin(), bytes.end()));
}

// The digest of `header` by the height rule, in memory of the test's own.
std::string digest_hex(const pow::Header& header) {
  struct Memory {
    testing::Table words;
    std::optional<pow::Argon2Memory> blocks;
    std::expected<pow::TableSpan, memory::OutOfMemory> table() { return words.span(); }
    std::expected<pow::Argon2Span, memory::OutOfMemory> argon2() {
      if (!blocks) blocks.emplace(pow::Argon2Memory::create().value());
      return blocks->blocks();
    }
  } memory;
  return to_hex(pow::pow_digest(header, memory, pow::default_kernel).value());
}

// A chooser that gives `choice`.
BatchChooser choose(BatchChoice choice) {
  return [choice] { return choice; };
}

// The height is the search's to read: a search from the fork height on asks
// its caller for the batch choice once, with its control thread started; one
// below never asks. Each header, its height at one side of the fork, hashes
// its one nonce by its own rule.
TEST(GrindDriver, OnlyASearchFromTheForkHeightOnAsksForItsBatchChoice) {
  struct Case {
    std::uint32_t height;
    int asks;
  };
  for (const Case& c : {Case{pow::fork_height - 1, 0}, Case{pow::fork_height, 1}, Case{0xFFFFFFFF, 1}}) {
    pow::Header header = fork_header();
    store_be32(header.data(), c.height);
    FakeSystem fake;
    int asks = 0;
    int threads_when_asked = -1;
    grind({.header = header,
           .target = all_ones(),
           .start = 5,
           .end = 6,
           .batch =
               [&] {
                 ++asks;
                 threads_when_asked = fake.threads_started;
                 return BatchChoice{};
               }},
          fake.system());
    EXPECT_EQ(asks, c.asks) << c.height;
    if (c.asks > 0) {
      EXPECT_EQ(threads_when_asked, 1) << c.height;
    }
    write_nonce(header, 5);
    EXPECT_EQ(fake.out, "SOLVED 5 " + digest_hex(header) + "\n") << c.height;
  }
}

TEST(GrindDriver, NewThrottleShapesThePauseAfterTheBatchInProgress) {
  FakeSystem fake;
  // Stands in for the control thread storing a command during the first pause.
  fake.after_sleep = [&fake] {
    if (fake.pauses.size() == 1) fake.cell->store(0.5);
  };
  grind({.header = fork_header(), .target = Digest{}, .start = 0, .end = 3, .throttle = -3.0}, fake.system());
  EXPECT_EQ(fake.out, "EXHAUSTED\n");
  EXPECT_EQ(fake.threads_started, 1);
  // -3 acts as 0.05: 19 times the 5 ms of hashing; then 0.5: the same 5 ms again.
  EXPECT_EQ(fake.pauses, (std::vector<nanoseconds>{milliseconds(95), milliseconds(5), milliseconds(5)}));
}

TEST(GrindDriver, ReportsTheHashCountOncePerSecondOfItsClock) {
  FakeSystem fake;
  grind({.header = fork_header(), .target = Digest{}, .start = 100, .end = 125, .throttle = 0.05, .continuous = true},
        fake.system());
  EXPECT_EQ(fake.out, "EXHAUSTED\n");
  // 110 ms per batch (5 hashing + 95 paused + clock readings): a report after
  // batches 10 and 20; the last 5 nonces are not reported.
  EXPECT_EQ(fake.err, "HASHRATE 10\nHASHRATE 10\n");
}

TEST(GrindDriver, TwoLanesCountEveryNonceOnceIncludingAnOddLastBatch) {
  const auto search = [](std::size_t lanes) {
    FakeSystem fake;
    grind({.header = fork_header(),
           .target = all_ones(),
           .start = 0,
           .end = 19,
           .throttle = 0.05,
           .continuous = true,
           .batch = choose({.lanes = lanes})},
          fake.system());
    return std::pair{fake.out, fake.err};
  };
  const auto [one_out, one_err] = search(1);
  const auto [two_out, two_err] = search(2);
  EXPECT_EQ(two_out, one_out);
  EXPECT_TRUE(two_out.starts_with("SOLVED 0 " + testing::known_digest("header_148_nonce_0") + "\n")) << two_out;
  EXPECT_TRUE(two_out.ends_with("\nSOLVED 18 " + to_hex(digest_with_nonce(18)) + "\nEXHAUSTED\n"));
  // Ten batches of 110 ms on the fake clock: nine of two nonces, one of one.
  EXPECT_EQ(two_err, "HASHRATE 19\n");
}

// Every wider batch reports what two lanes report, over a range that ends at
// 2^32 with a partial last batch: the same SOLVED lines in nonce order, a
// pause after each batch, and a count that takes only the last batch's valid
// lanes. 10N - 1 nonces make ten batches of 110 ms on the fake clock, the
// last one lane short, so the one report, after the tenth, counts them all.
TEST(GrindDriver, WiderBatchesReportWhatTwoLanesReport) {
  const auto search = [](std::size_t lanes, std::uint64_t start, bool continuous) {
    FakeSystem fake;
    grind({.header = fork_header(),
           .target = all_ones(),
           .start = start,
           .end = std::uint64_t{1} << 32,
           .throttle = 0.05,
           .continuous = continuous,
           .batch = choose({.lanes = lanes})},
          fake.system());
    return std::tuple{fake.out, fake.err, fake.pauses};
  };
  for (std::size_t lanes = tuning::batch_lanes + 1; lanes <= tuning::max_lanes; ++lanes) {
    const std::uint64_t start = (std::uint64_t{1} << 32) - (10 * lanes - 1);
    const auto [out, err, pauses] = search(lanes, start, true);
    const auto [two_out, two_err, two_pauses] = search(tuning::batch_lanes, start, true);
    EXPECT_EQ(out, two_out) << lanes;
    EXPECT_TRUE(out.ends_with("\nSOLVED 4294967295 " + to_hex(digest_with_nonce(0xFFFFFFFF)) + "\nEXHAUSTED\n"));
    EXPECT_EQ(err, "HASHRATE " + std::to_string(10 * lanes - 1) + "\n") << lanes;
    EXPECT_EQ(pauses, std::vector<nanoseconds>(10, milliseconds(95))) << lanes;
    // Not continuous: the first nonce of the first batch, and nothing after.
    const auto [first, first_err, first_pauses] = search(lanes, start, false);
    EXPECT_EQ(first,
              "SOLVED " + std::to_string(start) + " " + to_hex(digest_with_nonce(static_cast<std::uint32_t>(start))) + "\n");
    EXPECT_EQ(first_err, "");
    EXPECT_TRUE(first_pauses.empty());
  }
}

// The one-lane kernel is the caller's: a search runs the one it is handed
// (here a stand-in whose digests are nonce-free zeros) and reads no setting
// of its own.
TEST(GrindDriver, OneLaneSearchRunsTheKernelItIsHanded) {
  static int calls = 0;
  const pow::KernelVariant stand_in{"stand_in", pow::Prefetch::none, false,
                                    [](std::span<std::uint8_t, 32> out, std::span<const std::uint8_t>, pow::TableSpan) {
                                      ++calls;
                                      std::fill(out.begin(), out.end(), 0);
                                    }};
  FakeSystem fake;
  grind({.header = fork_header(),
         .target = all_ones(),
         .start = 7,
         .end = 10,
         .continuous = true,
         .batch = choose({.lanes = 1, .kernel = &stand_in})},
        fake.system());
  const std::string zeros(64, '0');
  EXPECT_EQ(fake.out, "SOLVED 7 " + zeros + "\nSOLVED 8 " + zeros + "\nSOLVED 9 " + zeros + "\nEXHAUSTED\n");
  EXPECT_EQ(calls, 3);
}

TEST(GrindDriver, EmptyRangeIsExhaustedAtOnce) {
  FakeSystem fake;
  grind({.header = fork_header(), .target = all_ones(), .start = 4294967296, .end = 4294967296, .throttle = 0.05},
        fake.system());
  EXPECT_EQ(fake.out, "EXHAUSTED\n");
  EXPECT_EQ(fake.err, "");
  EXPECT_TRUE(fake.pauses.empty());
}

}  // namespace
}  // namespace velpow::grind
