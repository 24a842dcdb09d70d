#include "tune/library.hpp"

#include <algorithm>
#include <cstring>

namespace velpow::tune {

namespace {

struct OneLaneSpec {
  std::uint32_t flag;
  unsigned prefetch;  // VESKA_PREFETCH for the same hint
  bool bmi2;
};

// The default first: it is the reference of every ratio. BMI2 with T1 comes
// after BMI2 with T0 because both run the same kernel (no T1 BMI2 kernel is
// built), which is then listed under the plainer settings.
constexpr OneLaneSpec one_lane_specs[] = {
    {VELPOW_PREFETCH_T0, 1, false},  {VELPOW_PREFETCH_NONE, 0, false}, {VELPOW_PREFETCH_T1, 2, false},
    {VELPOW_PREFETCH_NTA, 3, false}, {VELPOW_PREFETCH_T0, 1, true},    {VELPOW_PREFETCH_NONE, 0, true},
    {VELPOW_PREFETCH_T1, 2, true},   {VELPOW_PREFETCH_NTA, 3, true},
};

std::string failure(int status, const velpow_ctx* ctx) {
  std::string text = velpow_strerror(status);
  if (const char* detail = velpow_ctx_error(ctx); *detail != '\0') text += std::string(": ") + detail;
  return text;
}

HashFn one_lane_hash(velpow_ctx* ctx) {
  return [ctx](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    for (std::size_t k = 0; k < out.size(); ++k) {
      const auto header = probe_header(first + static_cast<std::uint32_t>(k));
      if (const int status = velpow_hash(ctx, header.data(), header.size(), out[k].data()); status != VELPOW_OK) {
        return std::unexpected(failure(status, ctx));
      }
    }
    return {};
  };
}

HashFn batch_hash(velpow_ctx* ctx) {
  return [ctx](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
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

std::string settings_text(unsigned prefetch, bool bmi2) {
  return "VESKA_PREFETCH=" + std::to_string(prefetch) + " VESKA_BMI2=" + (bmi2 ? "1" : "0");
}

}  // namespace

std::expected<LibraryVariants, std::string> library_variants() {
  LibraryVariants lib;
  lib.memory_map_readable = read_smaps().has_value();

  // Makes a context and notes which advised mappings it brought. The map is
  // read afresh before each: a context freed meanwhile may leave its address
  // to the next one.
  const auto make = [&](std::uint32_t flags) -> std::expected<std::pair<Context, std::vector<Range>>, std::string> {
    const auto before = read_smaps();
    velpow_ctx* raw = nullptr;
    if (const int status = velpow_ctx_new(&raw, flags); status != VELPOW_OK) {
      return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
    }
    Context ctx(raw);
    std::vector<Range> tables;
    if (const auto after = read_smaps(); before && after) tables = advised_since(*before, *after);
    return std::pair{std::move(ctx), std::move(tables)};
  };

  bool saw_bmi2_request = false;
  for (const OneLaneSpec& spec : one_lane_specs) {
    auto made = make(spec.flag | (spec.bmi2 ? VELPOW_BMI2 : 0u) | VELPOW_ONE_LANE);
    if (!made) return std::unexpected(made.error());
    auto& [ctx, tables] = *made;
    const std::string name = velpow_ctx_kernel(ctx.get());
    const bool runs_bmi2 = name.ends_with("_bmi2");
    if (spec.bmi2) {
      saw_bmi2_request = true;
      if (!runs_bmi2) continue;  // said once below
      lib.bmi2_kernels = true;
    }
    const auto same = std::find_if(lib.variants.begin(), lib.variants.end(),
                                   [&](const Variant& v) { return v.name == name; });
    if (same != lib.variants.end()) {
      lib.notes.push_back(settings_text(spec.prefetch, spec.bmi2) + " runs " + name + ", the kernel of " +
                          settings_text(same->settings.prefetch, same->settings.bmi2) + ": measured once");
      continue;
    }
    lib.variants.push_back({name, {1, spec.prefetch, spec.bmi2}, 1, one_lane_hash(ctx.get())});
    lib.tables.push_back(std::move(tables));
    lib.contexts.push_back(std::move(ctx));
  }
  if (saw_bmi2_request && !lib.bmi2_kernels) {
    lib.notes.push_back("the library runs no BMI2 kernel on this processor: VESKA_BMI2=1 would change nothing");
  }

  auto made = make(0);
  if (!made) return std::unexpected(made.error());
  lib.variants.push_back({"two_lane", {2, 1, false}, 2, batch_hash(made->first.get())});
  lib.tables.push_back(std::move(made->second));
  lib.contexts.push_back(std::move(made->first));
  return lib;
}

}  // namespace velpow::tune
