// Giving free heap memory back to the system. The allocator keeps what a large
// block leaves behind when it is freed (its threshold for handing large blocks
// back grows with the largest one freed), so a long-running process that once
// held a few large blocks would otherwise stay at that size for good.
#pragma once

// Returns the free memory of every heap to the system. Costs a walk over the
// heaps: for after a large block, not after every small one.
void returnFreeMemory();
