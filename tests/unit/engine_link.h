// An engine wired to the emulated remote's protocol model, with the time in
// the test's hand: what the engine sends reaches the model, what the model
// answers reaches the engine, unless the test drops or alters it on the way.
#ifndef WIIUSE_ENGINE_LINK_H
#define WIIUSE_ENGINE_LINK_H

#include <functional>
#include <vector>

#include "remote_engine.h"
#include "remote_model.h"

struct Delivered {
	WIIUSE_EVENT_TYPE event;
	uint16_t btns;
	uint16_t btns_held;
	int32_t exp_type;
	float battery_level;
	int32_t state;
};

class EngineLink {
public:
	explicit EngineLink(uint8_t battery = 0xcc);

	// Runs the exchange until neither side has anything more to send.
	void pump();
	void connect();
	void advance(long long ms); // time passes, then the exchange runs
	void press(uint16_t buttons);
	void plug(wiiemu::Expansion exp);
	// A hand-made input report, straight to the engine.
	void input(const wiiemu::Report &r);

	// Every event queued so far, delivered one by one into a record.
	std::vector<Delivered> take_events();
	// The ids of the output reports sent so far, in order.
	std::vector<uint8_t> sent_ids() const;

	remote_engine engine;
	wiiemu::RemoteModel model;
	long long now_ms = 1000;
	std::vector<wiiemu::Report> sent;   // every output report taken out
	std::vector<std::string> model_log; // what the model logged
	// Called on every report of the model before the engine sees it; false
	// drops it.
	std::function<bool(wiiemu::Report &)> on_the_way;

private:
	void feed(wiiemu::Effects &fx); // the model's reports, on their way to the engine
};

#endif
