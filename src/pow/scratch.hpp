#pragma once
// The heap scratch of one digest: a sandglass word table, or the Argon2
// working memory of the legacy hash. Each hands out its memory as a span of
// the exact size the hash takes, so no hash has a length to check.

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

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
// block before reading it.
class Argon2Memory {
 public:
  static std::expected<Argon2Memory, memory::OutOfMemory> create() {
    auto block = memory::try_allocate_zeroed(argon2_memory_bytes, argon2_memory_alignment);
    if (!block) return std::unexpected(block.error());
    return Argon2Memory(std::move(*block));
  }
  Argon2Span blocks() { return Argon2Span(block_.get(), argon2_memory_bytes); }

 private:
  explicit Argon2Memory(memory::RawBlock block) : block_(std::move(block)) {}
  memory::RawBlock block_;
};

}  // namespace velpow::pow
