// Counts the heap allocations a thread makes while it watches itself.
#pragma once

namespace rack::test
{
/** While it lives, every operator new on the thread that made it is counted. */
class AllocationWatch
{
public:
    AllocationWatch();
    ~AllocationWatch();
    int count() const;
};
} // namespace rack::test
