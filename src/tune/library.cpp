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

// A variant's context; every later one must run the kernel the first ran.
struct Slot {
  std::uint32_t flags = 0;
  std::string kernel;
  Context ctx;
};

std::string failure(int status, const velpow_ctx* ctx) {
  std::string text = velpow_strerror(status);
  if (const char* detail = velpow_ctx_error(ctx); *detail != '\0') text += std::string(": ") + detail;
  return text;
}

// The new context is made before the old one is given up, so that it cannot
// simply take over the old one's memory.
std::expected<void, std::string> renew(Slot& slot) {
  velpow_ctx* raw = nullptr;
  if (const int status = velpow_ctx_new(&raw, slot.flags); status != VELPOW_OK) {
    return std::unexpected("cannot make a libvelpow context: " + std::string(velpow_strerror(status)));
  }
  Context fresh(raw);
  const std::string kernel = velpow_ctx_kernel(raw);
  if (slot.kernel.empty()) slot.kernel = kernel;
  if (kernel != slot.kernel) return std::unexpected("a new context runs " + kernel + ", not " + slot.kernel);
  slot.ctx = std::move(fresh);
  return {};
}

// As a library user hashes: one header per call in a one-lane context, a
// pair for the batch of a two-lane one.
HashFn hasher(std::shared_ptr<Slot> slot) {
  return [slot](std::uint32_t first, std::span<Digest> out) -> std::expected<void, std::string> {
    std::vector<pow::Header> headers;
    for (std::uint32_t k = 0; k < out.size(); ++k) headers.push_back(probe_header(first + k));
    std::vector<const std::uint8_t*> starts;
    for (const pow::Header& header : headers) starts.push_back(header.data());
    const std::vector<std::size_t> lens(out.size(), pow::header_bytes);
    std::vector<std::uint8_t> digests(out.size() * VELPOW_DIGEST_BYTES);
    velpow_ctx* ctx = slot->ctx.get();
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
  return lines[1] + " " + lines[2];
}

}  // namespace

std::expected<LibraryVariants, std::string> library_variants() {
  LibraryVariants lib;
  const auto add = [&](std::string name, Settings settings, std::uint32_t flags) -> std::expected<void, std::string> {
    auto slot = std::make_shared<Slot>(Slot{flags, {}, {}});
    if (auto made = renew(*slot); !made) return std::unexpected(made.error());
    if (name.empty()) name = slot->kernel;
    if (settings.bmi2 && !name.ends_with("_bmi2")) return {};  // said once below
    lib.bmi2_kernels = lib.bmi2_kernels || settings.bmi2;
    const auto same = std::ranges::find(lib.variants, name, &Variant::name);
    if (same != lib.variants.end()) {
      lib.notes.push_back(settings_text(settings) + " runs " + name + ", the kernel of " +
                          settings_text(same->settings) + ": measured once");
      return {};
    }
    lib.variants.push_back({name, settings, settings.lanes, hasher(slot), [slot] { return renew(*slot); }});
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
  if (auto added = add("two_lane", {2, pow::default_prefetch, false}, 0); !added) {
    return std::unexpected(added.error());
  }
  return lib;
}

}  // namespace velpow::tune
