#pragma once
// Counts every allocation of a test program: linking allocation_counter.cpp replaces the
// global operator new and delete. For tests that show the core obtains no memory per buffer.

#include <cstdint>

namespace kolibri::testing {

// Allocations made by the whole program so far.
int64_t AllocationCount();

}  // namespace kolibri::testing
