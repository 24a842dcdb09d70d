#include "tune/library.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace velpow::tune {

struct Slot {
  std::uint32_t flags = 0;
  std::string kernel;  // what the first context ran; every later one must run the same
  Context ctx;
  std::vector<Range> tables;  // ctx's huge-page-advised mappings
  std::uint64_t kb_at_start = 0;
  HugePageTally tally;
};

namespace {

using Slots = std::vector<std::shared_ptr<Slot>>;
using Maps = std::optional<std::vector<Mapping>>;

struct OneLaneSetting {
  std::uint32_t flag;
  unsigned prefetch;  // VESKA_PREFETCH for the same hint
  bool bmi2;
};

// The default first: it is the reference of every ratio. BMI2 with T1 comes
// after BMI2 with T0 because both run the same kernel (no T1 BMI2 kernel is
// built), which is then listed under the plainer settings.
constexpr OneLaneSetting one_lane_settings[] = {
    {VELPOW_PREFETCH_T0, 1, false},  {VELPOW_PREFETCH_NONE, 0, false}, {VELPOW_PREFETCH_T1, 2, false},
    {VELPOW_PREFETCH_NTA, 3, false}, {VELPOW_PREFETCH_T0, 1, true},    {VELPOW_PREFETCH_NONE, 0, true},
    {VELPOW_PREFETCH_T1, 2, true},   {VELPOW_PREFETCH_NTA, 3, true},
};

Maps current_maps() {
  auto maps = read_smaps();
  if (!maps) return std::nullopt;
  return std::move(*maps);
}

std::string failure(int status, const velpow_ctx* ctx) {
  std::string text = velpow_strerror(status);
  if (const char* detail = velpow_ctx_error(ctx); *detail != '\0') text += std::string(": ") + detail;
  return text;
}

// The advised mappings that belong to no live context we know of: those of
// the context just made.
std::vector<Range> unclaimed(std::span<const Mapping> maps, const Slots& slots) {
  std::vector<Range> claimed;
  for (const auto& slot : slots) claimed.insert(claimed.end(), slot->tables.begin(), slot->tables.end());
  return advised_outside(maps, claimed);
}

// Counts the slot's context in its tally, its end state read from `maps`,
// and gives it up.
void retire(Slot& slot, const Maps& maps) {
  if (!slot.ctx) return;
  ++slot.tally.tables;
  if (maps && !slot.tables.empty()) {
    ++slot.tally.advised;
    if (slot.kb_at_start > 0 && huge_kb_within(*maps, slot.tables) > 0) ++slot.tally.backed;
  }
  slot.ctx.reset();
  slot.tables.clear();
}

// A new context for the slot, made before the old one is given up so the two
// never share memory; one reading of the memory map tells both the new
// tables' place and the old ones' end state.
std::expected<void, std::string> renew(Slot& slot, const Slots& all) {
  velpow_ctx* raw = nullptr;
  if (const int status = velpow_ctx_new(&raw, slot.flags); status != VELPOW_OK) {
    return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
  }
  Context fresh(raw);
  const std::string kernel = velpow_ctx_kernel(raw);
  if (slot.kernel.empty()) slot.kernel = kernel;
  if (kernel != slot.kernel) return std::unexpected("a new context runs " + kernel + ", not " + slot.kernel);
  const Maps maps = current_maps();
  std::vector<Range> tables;
  if (maps) tables = unclaimed(*maps, all);
  retire(slot, maps);
  slot.ctx = std::move(fresh);
  slot.kb_at_start = maps ? huge_kb_within(*maps, tables) : 0;
  slot.tables = std::move(tables);
  slot.tally.known = maps.has_value();
  return {};
}

HashFn one_lane_hash(std::shared_ptr<Slot> slot) {
  return [slot](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    velpow_ctx* ctx = slot->ctx.get();
    if (ctx == nullptr) return std::unexpected("the context was given up");
    for (std::size_t k = 0; k < out.size(); ++k) {
      const auto header = probe_header(first + static_cast<std::uint32_t>(k));
      if (const int status = velpow_hash(ctx, header.data(), header.size(), out[k].data()); status != VELPOW_OK) {
        return std::unexpected(failure(status, ctx));
      }
    }
    return {};
  };
}

HashFn batch_hash(std::shared_ptr<Slot> slot) {
  return [slot](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    velpow_ctx* ctx = slot->ctx.get();
    if (ctx == nullptr) return std::unexpected("the context was given up");
    if (out.size() != 2) return std::unexpected("the batch hashes two headers per call");
    const auto lane0 = probe_header(first);
    const auto lane1 = probe_header(first + 1);
    const std::uint8_t* headers[2] = {lane0.data(), lane1.data()};
    const std::size_t lens[2] = {lane0.size(), lane1.size()};
    std::uint8_t digests[2 * VELPOW_DIGEST_BYTES];
    if (const int status = velpow_hash_many(ctx, headers, lens, 2, digests, nullptr); status != VELPOW_OK) {
      return std::unexpected(failure(status, ctx));
    }
    std::memcpy(out[0].data(), digests, VELPOW_DIGEST_BYTES);
    std::memcpy(out[1].data(), digests + VELPOW_DIGEST_BYTES, VELPOW_DIGEST_BYTES);
    return {};
  };
}

RenewFn renewer(std::shared_ptr<Slot> slot, std::shared_ptr<Slots> all) {
  return [slot, all] { return renew(*slot, *all); };
}

std::string settings_text(unsigned prefetch, bool bmi2) {
  return "VESKA_PREFETCH=" + std::to_string(prefetch) + " VESKA_BMI2=" + (bmi2 ? "1" : "0");
}

}  // namespace

std::vector<HugePageTally> LibraryVariants::finish() {
  const Maps maps = current_maps();
  std::vector<HugePageTally> tallies;
  for (const auto& slot : *slots) {
    retire(*slot, maps);
    tallies.push_back(slot->tally);
  }
  return tallies;
}

std::expected<LibraryVariants, std::string> library_variants() {
  LibraryVariants lib;
  lib.slots = std::make_shared<Slots>();

  // A slot with its first context, not yet listed.
  const auto make = [&](std::uint32_t flags) -> std::expected<std::shared_ptr<Slot>, std::string> {
    auto slot = std::make_shared<Slot>();
    slot->flags = flags;
    if (auto made = renew(*slot, *lib.slots); !made) return std::unexpected(made.error());
    return slot;
  };

  bool saw_bmi2_request = false;
  for (const OneLaneSetting& setting : one_lane_settings) {
    auto slot = make(setting.flag | (setting.bmi2 ? VELPOW_BMI2 : 0u) | VELPOW_ONE_LANE);
    if (!slot) return std::unexpected(slot.error());
    const std::string& name = (*slot)->kernel;
    if (setting.bmi2) {
      saw_bmi2_request = true;
      if (!name.ends_with("_bmi2")) continue;  // said once below
      lib.bmi2_kernels = true;
    }
    const auto same = std::find_if(lib.variants.begin(), lib.variants.end(),
                                   [&](const Variant& v) { return v.name == name; });
    if (same != lib.variants.end()) {
      lib.notes.push_back(settings_text(setting.prefetch, setting.bmi2) + " runs " + name + ", the kernel of " +
                          settings_text(same->settings.prefetch, same->settings.bmi2) + ": measured once");
      continue;
    }
    lib.variants.push_back({name, {1, setting.prefetch, setting.bmi2}, 1, one_lane_hash(*slot), renewer(*slot, lib.slots)});
    lib.slots->push_back(std::move(*slot));
  }
  if (saw_bmi2_request && !lib.bmi2_kernels) {
    lib.notes.push_back("the library runs no BMI2 kernel on this processor: VESKA_BMI2=1 would change nothing");
  }

  auto slot = make(0);
  if (!slot) return std::unexpected(slot.error());
  lib.variants.push_back({"two_lane", {2, 1, false}, 2, batch_hash(*slot), renewer(*slot, lib.slots)});
  lib.slots->push_back(std::move(*slot));
  return lib;
}

}  // namespace velpow::tune
