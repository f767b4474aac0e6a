/*
 * Runs a remote_engine and a wiiemu::RemoteModel against each other on a clock the test moves by
 * hand. Actions on either side end in pump(), which hands the engine's output to the model and,
 * through feed(), the model's reports back to the engine, until the engine has no output left. The
 * model reads its time from a file-wide copy of now_ms that pump() refreshes.
 */
#include "engine_link.h"

namespace {

long long g_model_now = 0;

long long model_now()
{
	return g_model_now;
}

} // namespace

EngineLink::EngineLink(uint8_t battery) : model(battery)
{
	engine_init(&engine);
	model.set_clock(model_now);
}

void EngineLink::pump()
{
	g_model_now = now_ms;
	// The bound ends an exchange in which both sides keep answering each other, which would
	// otherwise hang the test.
	for (int round = 0; round < 1000; ++round) {
		uint8_t buf[ENGINE_REPORT_MAX];
		size_t n = engine_next_output(&engine, buf);
		if (!n)
			return;
		sent.emplace_back(buf, buf + n);
		wiiemu::Effects fx;
		model.on_output(buf, n, fx);
		feed(fx);
	}
}

void EngineLink::connect()
{
	engine_connect(&engine, now_ms);
	pump();
}

void EngineLink::advance(long long ms)
{
	now_ms += ms;
	engine_tick(&engine, now_ms);
	pump();
}

void EngineLink::input(const wiiemu::Report &r)
{
	engine_input(&engine, r.data(), r.size(), now_ms);
	pump();
}

void EngineLink::feed(wiiemu::Effects &fx)
{
	model_log.insert(model_log.end(), fx.log.begin(), fx.log.end());
	for (wiiemu::Report &r : fx.reports) {
		if (!on_the_way || on_the_way(r))
			engine_input(&engine, r.data(), r.size(), now_ms);
	}
}

void EngineLink::press(uint16_t buttons)
{
	wiiemu::Effects fx;
	model.set_buttons(buttons, fx);
	feed(fx);
	pump();
}

void EngineLink::plug(wiiemu::Expansion exp)
{
	wiiemu::Effects fx;
	model.plug(exp, fx);
	feed(fx);
	pump();
}

std::vector<Delivered> EngineLink::take_events()
{
	std::vector<Delivered> out;
	wiimote_t rec = {};
	while (record_deliver(&engine.events, &rec))
		out.push_back({rec.event, rec.btns, rec.btns_held, rec.exp.type, rec.battery_level, rec.state});
	return out;
}

std::vector<uint8_t> EngineLink::sent_ids() const
{
	std::vector<uint8_t> ids;
	for (const wiiemu::Report &r : sent)
		ids.push_back(r[0]);
	return ids;
}
