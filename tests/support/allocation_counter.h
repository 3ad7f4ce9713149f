#pragma once
// Counts every allocation of a test program: linking allocation_counter.cpp replaces the
// global operator new and delete. For tests that show the core obtains no memory per buffer,
// and that the capture thread obtains none to hand a buffer over.

#include <cstdint>

namespace kolibri::testing {

// Allocations made by the whole program so far.
int64_t AllocationCount();
// Allocations made by the calling thread so far.
int64_t ThreadAllocationCount();

}  // namespace kolibri::testing
