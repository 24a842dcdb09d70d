// The program's replacement of the global allocation functions, linked here
// as in vel-pow itself: a request the system cannot meet ends in the size on
// standard error and an abort, in every throwing form, while the nothrow
// forms keep their contract and return null.

#include <gtest/gtest.h>

#include <cstddef>
#include <new>

namespace {

constexpr std::size_t impossible = std::size_t{1} << 62;
// Where each request's block goes: g++ may drop a call to the global
// operator new whose result nobody reads, and with it the failure under test.
void* volatile kept;

TEST(AllocationFunctionDeathTest, ThrowingFormsReportTheSizeAndAbort) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator stops an impossible request before it can fail";
#endif
  const auto expected = "memory allocation of 4611686018427387904 bytes failed";
  EXPECT_DEATH(kept = ::operator new(impossible), expected);
  EXPECT_DEATH(kept = ::operator new[](impossible), expected);
  EXPECT_DEATH(kept = ::operator new(impossible, std::align_val_t{64}), expected);
  EXPECT_DEATH(kept = ::operator new[](impossible, std::align_val_t{4096}), expected);
}

TEST(AllocationFunction, NothrowFormsReturnNull) {
#ifdef VELPOW_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator stops an impossible request before it can fail";
#endif
  EXPECT_EQ(::operator new(impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(impossible, std::align_val_t{64}, std::nothrow), nullptr);
  void* small = ::operator new(0);  // a zero-byte request still gives a unique block
  EXPECT_NE(small, nullptr);
  ::operator delete(small);
}

}  // namespace
