// write_counter - what the kernel answered to the layer's write(2) calls.
//
// The test executable is linked with --wrap=write, so every write(2) made
// by the layer passes through a counter first.  A test names the
// descriptor to watch and reads the counts afterwards.
#ifndef WIIDRIVE_WIN32_TESTS_WRITE_COUNTER_H
#define WIIDRIVE_WIN32_TESTS_WRITE_COUNTER_H

struct WriteCounts {
	int nCalls;  // write(2) calls on the descriptor
	int nShort;  // calls that took some but not all of the bytes
	int nEintr;  // calls cut off by a signal before any byte went
	int nEagain; // calls refused because the descriptor would block
};

// Starts counting the calls on fd from zero.
void watch_writes(int fd);

WriteCounts write_counts();

#endif
