// Preloaded into a program under test (LD_PRELOAD): every realloc fails as it
// does when memory is exhausted, while malloc and free keep working. Reaches
// the reallocation failure paths of libraries the program cannot steer.

#include <cerrno>
#include <cstddef>

extern "C" __attribute__((visibility("default"))) void* realloc(void*, std::size_t) noexcept {
  errno = ENOMEM;
  return nullptr;
}
