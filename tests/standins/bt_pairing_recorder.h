// A stand-in of the Bluetooth half of the search (bt_pairing.h) that
// records how the search calls it.
#ifndef WIIUSE_BT_PAIRING_RECORDER_H
#define WIIUSE_BT_PAIRING_RECORDER_H

#include <functional>
#include <vector>

namespace btrec {

struct Log {
	bool radio = false; // bt_pairing_start() gives a search
	int starts = 0;
	std::vector<int> budgets; // of every round
	int finishes = 0;
	std::vector<unsigned long long> bound;   // as the finish got them
	std::function<void(int round)> on_round; // what the stack does in a round
};

Log &log();
void reset();

} // namespace btrec

#endif
