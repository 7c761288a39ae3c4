// Counts the heap allocations a piece of code makes on the calling thread
// (this test program replaces the global operator new).
#pragma once

#include <functional>

namespace kestrova::test {

int count_allocations(const std::function<void()>& code);

}  // namespace kestrova::test
