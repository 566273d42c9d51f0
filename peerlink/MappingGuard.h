// Keeps a registry mapping from killing the process when the object under it is cut short. Any program of
// the user may truncate a segment in /dev/shm; a later access to a page beyond the new end raises SIGBUS.
// While at least one mapping is watched, a SIGBUS handler is installed: a fault inside a watched mapping
// replaces that whole mapping with private zero pages (the access then completes, and the handle sees a
// slot that is no longer its own and attaches afresh); any other SIGBUS goes to the handler that was
// there before. Registration runs on host threads; the handler on whichever thread faults.
#pragma once

#include <cstddef>

namespace nx {

// Starts watching [address, address + bytes). False when the table is full (the mapping then stays
// unguarded) or the handler could not be installed.
bool watchMapping(void* address, size_t bytes);
// Stops watching the mapping that starts at address (before it is unmapped). The handler is removed
// with the last watched mapping, unless another handler was installed over it meanwhile.
void unwatchMapping(void* address);

} // namespace nx
