// Bringing the whole stand-in kernel up and down, in dependency order. A machine is one boot:
// everything the run created must be gone at shutdown, which reports what is left (memory,
// files, disks, threads) as a kernel bug.
#pragma once

void kernel_boot();
void kernel_shutdown();
