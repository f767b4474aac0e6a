// How many input reports one engine takes per second: button reports, each
// a changed word and so an event, delivered into a record as the poll does.
#include <benchmark/benchmark.h>

#include "remote_engine.h"

namespace {

void connected(struct remote_engine *e)
{
	engine_init(e);
	engine_connect(e, 0);
	const uint8_t kStatus[] = {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xcc};
	engine_input(e, kStatus, sizeof(kStatus), 0);
	uint8_t buf[ENGINE_REPORT_MAX];
	while (engine_next_output(e, buf)) {
	}
	wiimote_t rec = {};
	while (record_deliver(&e->events, &rec)) {
	}
}

void BM_ButtonReports(benchmark::State &state)
{
	struct remote_engine e;
	connected(&e);
	wiimote_t rec = {};
	uint8_t report[] = {0x30, 0x00, 0x00};
	long long now = 0;
	for (auto _ : state) {
		report[2] ^= 0x08; // A down, up, ...
		engine_input(&e, report, sizeof(report), ++now);
		record_deliver(&e.events, &rec);
		benchmark::DoNotOptimize(rec.btns);
	}
	if (e.phase != ENGINE_CONNECTED)
		state.SkipWithError("the engine did not connect");
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("reports");
}
BENCHMARK(BM_ButtonReports);

// Full-length reports of the longest data mode, with no change to report.
void BM_UnchangedLongReports(benchmark::State &state)
{
	struct remote_engine e;
	connected(&e);
	uint8_t report[ENGINE_REPORT_MAX] = {0x37};
	long long now = 0;
	for (auto _ : state) {
		engine_input(&e, report, sizeof(report), ++now);
		benchmark::DoNotOptimize(e.buttons);
	}
	state.SetItemsProcessed(state.iterations());
	state.SetLabel("reports");
}
BENCHMARK(BM_UnchangedLongReports);

} // namespace

BENCHMARK_MAIN();
