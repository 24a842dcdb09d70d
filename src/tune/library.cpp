#include "tune/library.hpp"

#include <velpow.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "api/flags.hpp"

namespace velpow::tune {

namespace {

struct ContextFree {
  void operator()(velpow_ctx* ctx) const { velpow_ctx_free(ctx); }
};
using Context = std::unique_ptr<velpow_ctx, ContextFree>;

// A variant's contexts, one per worker; every later one must run the kernel
// the first ran.
struct Slot {
  std::uint32_t flags = 0;
  std::size_t workers = 1;
  std::string kernel;
  std::vector<Context> ctx;
};

std::string failure(int status, const velpow_ctx* ctx) {
  std::string text = velpow_strerror(status);
  if (const char* detail = velpow_ctx_error(ctx); *detail != '\0') text += std::string(": ") + detail;
  return text;
}

// The new contexts are made before the old ones are given up, so that they
// cannot simply take over the old ones' memory.
std::expected<void, std::string> renew(Slot& slot) {
  std::vector<Context> fresh;
  for (std::size_t k = 0; k < slot.workers; ++k) {
    velpow_ctx* raw = nullptr;
    if (const int status = velpow_ctx_new(&raw, slot.flags); status != VELPOW_OK) {
      return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
    }
    fresh.emplace_back(raw);
    const std::string kernel = velpow_ctx_kernel(raw);
    if (slot.kernel.empty()) slot.kernel = kernel;
    if (kernel != slot.kernel) return std::unexpected("a new context runs " + kernel + ", not " + slot.kernel);
  }
  slot.ctx = std::move(fresh);
  return {};
}

// As a library user hashes: one header per call in a one-lane context, one
// batch of its lane count in a wider one.
HashFn hasher(std::shared_ptr<Slot> slot) {
  return [slot](std::size_t worker, std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    std::vector<pow::Header> headers;
    for (std::uint32_t k = 0; k < out.size(); ++k) headers.push_back(probe_header(first + k));
    std::vector<const std::uint8_t*> starts;
    for (const pow::Header& header : headers) starts.push_back(header.data());
    const std::vector<std::size_t> lens(out.size(), pow::header_bytes);
    std::vector<std::uint8_t> digests(out.size() * VELPOW_DIGEST_BYTES);
    velpow_ctx* ctx = slot->ctx.at(worker).get();
    if (const int status = velpow_hash_many(ctx, starts.data(), lens.data(), out.size(), digests.data(), nullptr);
        status != VELPOW_OK) {
      return std::unexpected(failure(status, ctx));
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::memcpy(out[k].data(), &digests[k * VELPOW_DIGEST_BYTES], VELPOW_DIGEST_BYTES);
    }
    return {};
  };
}

std::string settings_text(const Settings& settings) {
  const auto lines = settings_lines(settings);
  return lines[2] + " " + lines[3];
}

}  // namespace

std::expected<Variant, std::string> context_variant(std::string name, Settings settings, std::uint32_t flags,
                                                    std::size_t workers) {
  auto slot = std::make_shared<Slot>(Slot{flags, workers, {}, {}});
  if (auto made = renew(*slot); !made) return std::unexpected(made.error());
  if (name.empty()) name = slot->kernel;
  const std::size_t lanes = velpow_ctx_lanes(slot->ctx.front().get());
  return Variant{name, settings, lanes, hasher(slot), [slot] { return renew(*slot); }};
}

std::expected<LibraryVariants, std::string> library_variants(std::size_t workers) {
  LibraryVariants lib;
  const auto add = [&](std::string name, Settings settings, std::uint32_t flags) -> std::expected<void, std::string> {
    auto variant = context_variant(std::move(name), settings, flags, workers);
    if (!variant) return std::unexpected(variant.error());
    if (settings.bmi2 && !variant->name.ends_with("_bmi2")) return {};  // said once below
    lib.bmi2_kernels = lib.bmi2_kernels || settings.bmi2;
    const auto same = std::ranges::find(lib.variants, variant->name, &Variant::name);
    if (same != lib.variants.end()) {
      lib.notes.push_back(settings_text(settings) + " runs " + variant->name + ", the kernel of " +
                          settings_text(same->settings) + ": measured once");
      return {};
    }
    lib.variants.push_back(std::move(*variant));
    return {};
  };

  // The default first: it is the reference of every ratio. BMI2 with T1
  // comes after BMI2 with T0 because both run the same kernel (no T1 BMI2
  // kernel is built), which is then listed under the plainer settings.
  std::vector<pow::Prefetch> modes = {pow::default_prefetch};
  std::ranges::copy_if(pow::prefetch_modes, std::back_inserter(modes),
                       [](pow::Prefetch p) { return p != pow::default_prefetch; });
  for (const bool bmi2 : {false, true}) {
    for (const pow::Prefetch prefetch : modes) {
      const std::uint32_t flags = api::prefetch_flag(prefetch) | (bmi2 ? VELPOW_BMI2 : 0u) | VELPOW_ONE_LANE;
      if (auto added = add("", {1, prefetch, bmi2}, flags); !added) return std::unexpected(added.error());
    }
  }
  if (!lib.bmi2_kernels) {
    lib.notes.push_back("the library runs no BMI2 kernel on this processor: VESKA_BMI2=1 would change nothing");
  }
  // Every batch width the library builds; the grind runs the same batches.
  for (unsigned lanes = 2; lanes <= velpow_max_lanes(); ++lanes) {
    if (auto added = add("lanes_" + std::to_string(lanes), {lanes, pow::default_prefetch, false}, VELPOW_LANES(lanes));
        !added) {
      return std::unexpected(added.error());
    }
  }
  velpow_ctx* raw = nullptr;
  if (const int status = velpow_ctx_new(&raw, 0); status != VELPOW_OK) {
    return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
  }
  lib.default_lanes = static_cast<unsigned>(velpow_ctx_lanes(raw));
  velpow_ctx_free(raw);
  return lib;
}

}  // namespace velpow::tune
