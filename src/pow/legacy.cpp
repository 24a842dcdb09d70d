#include "pow/legacy.hpp"

#include <argon2.h>
#include <pthread.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/text.hpp"

namespace velpow::pow {
namespace {

// libargon2's allocation callbacks take no user pointer, so each computation
// lends its memory through a record on its own stack, listed here for its
// duration and found again by the thread that runs it. Not thread-local
// storage: in a library loaded with dlopen, glibc gets that from malloc at a
// thread's first use and ends the process when malloc fails.
struct Loan {
  pthread_t thread;
  std::byte* memory;
  Loan* next;
};

std::mutex loans_lock;
Loan* loans = nullptr;

class Lent {
 public:
  explicit Lent(std::byte* memory) : loan_{pthread_self(), memory, nullptr} {
    const std::lock_guard lock(loans_lock);
    loan_.next = loans;
    loans = &loan_;
  }
  ~Lent() {
    const std::lock_guard lock(loans_lock);
    Loan** at = &loans;
    while (*at != &loan_) at = &(*at)->next;
    *at = loan_.next;
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  Loan loan_;
};

int lend_memory(std::uint8_t** memory, std::size_t bytes) {
  if (bytes != argon2_memory_bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const pthread_t self = pthread_self();
  const std::lock_guard lock(loans_lock);
  for (const Loan* loan = loans; loan != nullptr; loan = loan->next) {
    if (pthread_equal(loan->thread, self) != 0) {
      *memory = reinterpret_cast<std::uint8_t*>(loan->memory);
      return ARGON2_OK;
    }
  }
  return ARGON2_MEMORY_ALLOCATION_ERROR;
}

void keep_memory(std::uint8_t*, std::size_t) {}  // the caller owns and reuses it

}  // namespace

Argon2Failure::Argon2Failure(int code) {
  const std::string_view text = argon2_error_message(code);
  size_ = std::min(text.size(), text_.size() - 1);
  text.copy(text_.data(), size_);
  if (size_ > 0) text_[0] = text::ascii_lower(text_[0]);
}

std::expected<Digest, Argon2Failure> legacy_argon2id_hash(std::span<const std::uint8_t> header, Argon2Span memory) {
  if (header.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Argon2Failure(ARGON2_PWD_TOO_LONG));
  }
  Digest tag{};
  argon2_context context{};
  context.out = tag.data();
  context.outlen = static_cast<std::uint32_t>(tag.size());
  // Read only: the password-clearing flag is not set.
  context.pwd = const_cast<std::uint8_t*>(header.data());
  context.pwdlen = static_cast<std::uint32_t>(header.size());
  context.salt = reinterpret_cast<std::uint8_t*>(const_cast<char*>(legacy_salt.data()));
  context.saltlen = static_cast<std::uint32_t>(legacy_salt.size());
  context.t_cost = argon2_passes;
  context.m_cost = argon2_memory_blocks;
  context.lanes = argon2_lanes;
  context.threads = argon2_lanes;
  context.version = argon2_version;
  context.allocate_cbk = lend_memory;
  context.free_cbk = keep_memory;
  context.flags = ARGON2_DEFAULT_FLAGS;

  const Lent lent(memory.data());
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(Argon2Failure(rc));
  return tag;
}

}  // namespace velpow::pow
