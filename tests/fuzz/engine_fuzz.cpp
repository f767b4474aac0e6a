// libFuzzer target: arbitrary input report sequences, with time passing and
// the caller's LED and rumble calls in between, into one engine.  Whatever
// comes in, every output report is one the engine may send, every event one
// the API has, and the record's fields stay in their ranges.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "remote_engine.h"

namespace {

void check(bool bOk)
{
	if (!bOk)
		abort();
}

void drain(struct remote_engine *e)
{
	uint8_t buf[ENGINE_REPORT_MAX];
	size_t n;
	while ((n = engine_next_output(e, buf)) != 0) {
		check(n >= 2 && n <= ENGINE_REPORT_MAX);
		const uint8_t kIds[] = {0x10, 0x11, 0x12, 0x15, 0x16, 0x17};
		check(memchr(kIds, buf[0], sizeof(kIds)) != nullptr);
		check((buf[1] & 0x01) == (e->rumble ? 1 : 0));
	}
	wiimote_t rec = {};
	while (record_deliver(&e->events, &rec)) {
		check(rec.event >= WIIUSE_EVENT && rec.event <= WIIUSE_GUITAR_HERO_3_CTRL_REMOVED);
		check(rec.exp.type >= EXP_NONE && rec.exp.type <= EXP_GUITAR_HERO_3);
		check(rec.battery_level >= 0.0f && rec.battery_level <= 1.0f);
		check((rec.btns & ~0x1f9f) == 0 && (rec.btns_held & ~rec.btns) == 0);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct remote_engine e;
	engine_init(&e);
	long long now = 0;
	engine_connect(&e, now);
	size_t at = 0;
	while (at < size) {
		uint8_t op = data[at++];
		switch (op & 0x07) {
		case 0:
		case 1:
		case 2:
		case 3: { // an input report of up to 24 bytes
			size_t len = op >> 3;
			if (len > size - at)
				len = size - at;
			// A copy of its own, so that a read past it shows.
			uint8_t *report = static_cast<uint8_t *>(malloc(len ? len : 1));
			memcpy(report, data + at, len);
			engine_input(&e, report, len, now);
			free(report);
			at += len;
			break;
		}
		case 4: // time passes
			now += (op >> 3) * 50;
			engine_tick(&e, now);
			check(engine_deadline(&e) < 0 || engine_deadline(&e) > now);
			break;
		case 5:
			engine_set_leds(&e, (uint8_t)(op & 0xf0));
			break;
		case 6:
			engine_rumble(&e, (op & 0x08) != 0);
			break;
		case 7:
			if (op == 0xff)
				engine_gone(&e);
			break;
		}
		check(e.out_count <= ENGINE_OUTPUT_QUEUE && e.events.count <= RECORD_QUEUE_SIZE);
		if (op & 0x80 || at == size)
			drain(&e);
	}
	return 0;
}
