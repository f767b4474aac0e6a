/*
 * Records every bt_pairing call in one shared log, which also holds the settings a test makes
 * through btrec::log(). The search handed out is one static object, so reset() has just the log to
 * clear.
 */
#include "bt_pairing_recorder.h"

#include "bt_pairing.h"

struct bt_pairing {
	int unused;
};

namespace btrec {
namespace {
Log g_log;
struct bt_pairing g_search;
} // namespace

Log &log()
{
	return g_log;
}

void reset()
{
	g_log = Log();
}

} // namespace btrec

extern "C" struct bt_pairing *bt_pairing_start(void)
{
	btrec::log().starts++;
	return btrec::log().radio ? &btrec::g_search : nullptr;
}

extern "C" void bt_pairing_round(struct bt_pairing *p, int budget_ms)
{
	if (!p)
		return;
	btrec::log().budgets.push_back(budget_ms);
	// The budget is already stored, so the first round passes 1.
	if (btrec::log().on_round)
		btrec::log().on_round((int)btrec::log().budgets.size());
}

extern "C" void bt_pairing_finish(struct bt_pairing *p, const unsigned long long *bound_addrs, int n_bound)
{
	btrec::log().finishes++;
	if (p)
		btrec::log().bound.assign(bound_addrs, bound_addrs + n_bound);
}
