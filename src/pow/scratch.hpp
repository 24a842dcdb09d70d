#pragma once
// The scratch of one digest: a sandglass word table, or the Argon2
// working memory of the legacy hash. Each hands out its memory as a span of
// the exact size the hash takes, so no hash has a length to check.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "memory/hugepage.hpp"
#include "memory/raw.hpp"
#include "pow/legacy.hpp"
#include "pow/sandglass.hpp"

namespace velpow::pow {

// One zero-filled sandglass word table.
class WordTable {
 public:
  static std::expected<WordTable, memory::OutOfMemory> create() {
    auto block = memory::try_allocate_zeroed(table_words * sizeof(std::uint32_t), alignof(std::uint32_t));
    if (!block) return std::unexpected(block.error());
    return WordTable(std::move(*block));
  }
  TableSpan words() { return TableSpan(reinterpret_cast<std::uint32_t*>(block_.get()), table_words); }

 private:
  explicit WordTable(memory::RawBlock block) : block_(std::move(block)) {}
  memory::RawBlock block_;
};

// 32 MiB of Argon2 blocks, 64-byte aligned, zero-filled once when obtained.
// Its content between computations never matters: one pass writes every
// block before reading it. On huge pages where the system gives them (see
// HugeBuffer): the first pass over fresh memory then takes 16 page faults
// instead of 8192, which cost a one-shot hash several times the hash itself.
class Argon2Memory {
 public:
  static std::expected<Argon2Memory, memory::OutOfMemory> create(
      const hugepage::imp::MemoryCalls& calls = hugepage::imp::system_calls()) {
    static_assert(argon2_memory_bytes % sizeof(std::uint32_t) == 0);
    auto buffer = hugepage::HugeBuffer::create(argon2_memory_bytes / sizeof(std::uint32_t), calls,
                                               argon2_memory_alignment);
    if (!buffer) return std::unexpected(buffer.error());
    return Argon2Memory(std::move(*buffer));
  }
  Argon2Span blocks() { return Argon2Span(reinterpret_cast<std::byte*>(buffer_.ptr()), argon2_memory_bytes); }

 private:
  explicit Argon2Memory(hugepage::HugeBuffer buffer) : buffer_(std::move(buffer)) {}
  hugepage::HugeBuffer buffer_;
};

}  // namespace velpow::pow
