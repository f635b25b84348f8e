// Reaps child processes the host starts and never waits for itself.
#pragma once

namespace juv::procreap {

// Waits for the child in the background; does nothing for pid <= 0.
void GoWait(int pid);

}  // namespace juv::procreap
