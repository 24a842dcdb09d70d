#pragma once
// libcrypto's own allocations, in this program, fail the way every other
// allocation does: with the size on standard error and an abort. The library
// never installs this: the allocator of a host's libcrypto is the host's.

namespace velpow::cli {

// Installs the checked allocator. Only possible before libcrypto's first
// allocation, so the program calls it first thing; a later call leaves the
// allocator as it is, which is harmless.
void route_libcrypto_allocations();

}  // namespace velpow::cli
