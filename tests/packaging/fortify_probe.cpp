// Calls that fortify must check at run time: the destinations' sizes are
// known, the lengths are not. Never run; hardening.sh reads its imports to
// see that the build's flags fortify at all, since the program's own calls
// may all be proven in bounds when compiled.
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  char buffer[16];
  const auto length = static_cast<std::size_t>(argc) * 8;
  std::memcpy(buffer, argv[0], length);
  std::snprintf(buffer, length, "%s", argv[0]);
  return static_cast<int>(::read(0, buffer, length));
}
