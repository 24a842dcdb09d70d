/*
 * Asks the processor through CPUID and the kernel through /proc and /sys, and reduces the answers
 * to plain values and short texts. Reading is kept apart from parsing: cpuinfo_model_name and
 * parse_smaps work on text handed to them, so they run on any sample. The mappings of read_smaps
 * feed advised_outside, which picks address ranges not yet claimed, and huge_kb_within, which sums
 * the huge pages under such ranges. No state is kept between calls. An unreadable file becomes an
 * error, an empty name or "unavailable", depending on the caller.
 */
#include "tune/machine.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velpow::tune {

namespace {

// The result is a view into `text` and lives no longer than it.
std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// Streams to the end instead of asking for a size first, since files under /proc report a size of
// zero.
std::expected<std::string, std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#if defined(__x86_64__)
bool bit(std::uint32_t value, unsigned n) { return ((value >> n) & 1u) != 0; }

// ECX = 0 selects XCR0; the 64-bit value comes back split over EDX (high) and EAX (low).
std::uint64_t read_xcr0() {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return static_cast<std::uint64_t>(high) << 32 | low;
}
#endif

}  // namespace

std::string cpuinfo_model_name(std::string_view cpuinfo) {
  std::size_t start = 0;
  while (start < cpuinfo.size()) {
    auto end = cpuinfo.find('\n', start);
    // A last line without a newline ends at the text's end; start then moves past the size and the
    // loop stops.
    if (end == std::string_view::npos) end = cpuinfo.size();
    const std::string_view line = cpuinfo.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && trim_spaces(line.substr(0, colon)) == "model name") {
      return std::string(trim_spaces(line.substr(colon + 1)));
    }
    start = end + 1;
  }
  return {};
}

Processor read_processor() {
  Processor cpu;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return cpu;
  const unsigned max_leaf = eax;
  std::array<char, 12> vendor{};
  // The vendor string lies in EBX, EDX, ECX order, not alphabetical: "Genu", "ineI", "ntel".
  std::memcpy(vendor.data(), &ebx, 4);
  std::memcpy(vendor.data() + 4, &edx, 4);
  std::memcpy(vendor.data() + 8, &ecx, 4);
  cpu.vendor.assign(vendor.data(), vendor.size());

  unsigned leaf1_ecx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    leaf1_ecx = ecx;
    // The extended fields widen the basic ones. EAX 0x906ea gives family 6 and model 0xe, then
    // 0x9e with the extended model 9; 0xa20f10 gives family 0xf + 0xa = 0x19 and model 0x21.
    cpu.family = (eax >> 8) & 0xf;
    cpu.model = (eax >> 4) & 0xf;
    if (cpu.family == 0xf) cpu.family += (eax >> 20) & 0xff;
    if (cpu.family == 0x6 || cpu.family >= 0xf) cpu.model |= ((eax >> 16) & 0xf) << 4;
  }
  // XGETBV faults unless the operating system has set OSXSAVE.
  const std::uint64_t xcr0 = bit(leaf1_ecx, 27) ? read_xcr0() : 0;
  constexpr std::uint64_t sse_avx_state = 0x6;
  constexpr std::uint64_t avx512_state = 0xe0;
  // Without OSXSAVE xcr0 is 0, so this is false, and AVX2 and AVX-512F, which build on it below,
  // are false too.
  cpu.avx = bit(leaf1_ecx, 28) && (xcr0 & sse_avx_state) == sse_avx_state;
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    cpu.bmi2 = bit(ebx, 8);
    cpu.sha = bit(ebx, 29);
    cpu.avx2 = cpu.avx && bit(ebx, 5);
    cpu.avx512f = cpu.avx && bit(ebx, 16) && (xcr0 & avx512_state) == avx512_state;
  }

  // Leaf 0x80000000 returns the highest extended leaf; the brand string needs all three up to
  // 0x80000004.
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) != 0 && eax >= 0x80000004) {
    std::array<char, 48> brand{};
    for (unsigned k = 0; k < 3; ++k) {
      __get_cpuid(0x80000002 + k, &eax, &ebx, &ecx, &edx);
      const unsigned regs[4] = {eax, ebx, ecx, edx};
      std::memcpy(brand.data() + 16 * k, regs, 16);
    }
    // The brand may fill all 48 bytes with no terminator, hence strnlen; some processors pad it
    // with spaces.
    cpu.model_name = std::string(trim_spaces(std::string_view(brand.data(), strnlen(brand.data(), brand.size()))));
  }
#endif
  if (cpu.model_name.empty()) {
    if (const auto cpuinfo = read_file("/proc/cpuinfo")) cpu.model_name = cpuinfo_model_name(*cpuinfo);
  }
  return cpu;
}

// A line opening with an address range starts a new Mapping, and the field lines after it fill in
// the last one pushed.
std::vector<Mapping> parse_smaps(std::string_view text) {
  std::vector<Mapping> maps;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const std::string_view first = line.substr(0, line.find(' '));
    const auto dash = first.find('-');
    // Field names end in a colon, address ranges do not.
    if (!first.empty() && first.back() != ':' && dash != std::string_view::npos) {
      Mapping m;
      const auto a = std::from_chars(first.data(), first.data() + dash, m.start, 16);
      const auto b = std::from_chars(first.data() + dash + 1, first.data() + first.size(), m.end, 16);
      if (a.ec == std::errc{} && a.ptr == first.data() + dash && b.ec == std::errc{} &&
          b.ptr == first.data() + first.size()) {
        maps.push_back(m);
      }
      continue;
    }
    // Fields ahead of the first mapping have nowhere to go.
    if (maps.empty()) continue;
    if (first == "AnonHugePages:") {
      // from_chars skips no leading blanks, hence the trim, and stops at the unit: "2048 kB" gives
      // 2048.
      const std::string_view value = trim_spaces(line.substr(first.size()));
      std::from_chars(value.data(), value.data() + value.size(), maps.back().anon_huge_kb);
    } else if (first == "VmFlags:") {
      std::istringstream flags{std::string(line.substr(first.size()))};
      for (std::string flag; flags >> flag;) {
        if (flag == "hg") maps.back().huge_page_advised = true;
      }
    }
  }
  return maps;
}

std::expected<std::vector<Mapping>, std::string> read_smaps() {
  auto text = read_file("/proc/self/smaps");
  if (!text) return std::unexpected(text.error());
  return parse_smaps(*text);
}

// Ranges are half-open, so neighbours do not overlap: a mapping 0x1000-0x2000 stays fresh beside a
// claimed 0x2000-0x3000. One shared byte drops the whole mapping.
std::vector<Range> advised_outside(std::span<const Mapping> maps, std::span<const Range> claimed) {
  std::vector<Range> fresh;
  for (const Mapping& m : maps) {
    if (!m.huge_page_advised) continue;
    const bool taken = std::any_of(claimed.begin(), claimed.end(),
                                   [&](const Range& r) { return m.start < r.end && r.start < m.end; });
    if (!taken) fresh.push_back({m.start, m.end});
  }
  return fresh;
}

// A mapping counts once and in full, however many ranges touch it and however little they cover.
std::uint64_t huge_kb_within(std::span<const Mapping> maps, std::span<const Range> ranges) {
  std::uint64_t kb = 0;
  for (const Mapping& m : maps) {
    const bool overlaps = std::any_of(ranges.begin(), ranges.end(),
                                      [&](const Range& r) { return m.start < r.end && r.start < m.end; });
    if (overlaps) kb += m.anon_huge_kb;
  }
  return kb;
}

std::string huge_page_text(const HugePageTally& tally) {
  if (!tally.known) return "unknown";
  // Tested before the comparison with `tables`, so that an all-zero tally reads "not advised"
  // rather than "yes".
  if (tally.advised == 0) return "not advised";
  if (tally.backed == tally.tables) return "yes";
  if (tally.backed == 0) return "no";
  return std::to_string(tally.backed) + " of " + std::to_string(tally.tables);
}

std::string transparent_huge_pages_mode() {
  const auto text = read_file("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!text) return "unavailable";
  // The file lists every mode and brackets the active one: "always [madvise] never" has its
  // brackets at 7 and 15, which yields the 7 characters from 8 on.
  const auto open = text->find('[');
  const auto close = text->find(']', open);
  if (open == std::string::npos || close == std::string::npos) return "unavailable";
  return text->substr(open + 1, close - open - 1);
}

}  // namespace velpow::tune
