#pragma once
// The tests read the project's one table of known digests under their own
// namespace, and get their scratch words from the heap in the spans of fixed
// length that the hashes take.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pow/known_vectors.hpp"
#include "pow/sandglass.hpp"

namespace velpow::testing {
using namespace velpow::known;

template <std::size_t N>
class HeapWords {
 public:
  operator std::span<std::uint32_t, N>() { return std::span<std::uint32_t, N>(words_.data(), N); }
  std::span<std::uint32_t, N> span() { return *this; }
  std::uint32_t* data() { return words_.data(); }
  std::uint32_t& operator[](std::size_t i) { return words_[i]; }
  auto begin() { return words_.begin(); }
  auto end() { return words_.end(); }

 private:
  std::vector<std::uint32_t> words_ = std::vector<std::uint32_t>(N);
};

// One sandglass word table.
using Table = HeapWords<pow::table_words>;

}  // namespace velpow::testing
