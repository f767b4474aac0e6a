// A scripted stand-in for the controller library.
//
// The scenario comes on standard input (the program itself never reads it),
// one directive a line, '#' to the end of a line is a comment:
//
//   find N          wiiuse_find returns N                     (default 0)
//   connect N       wiiuse_connect returns N                  (default 0)
//   poll [R]        one wiiuse_poll: every record's event is reset to
//                   WIIUSE_NONE, the `slot` lines after it apply, and it
//                   returns R (default: 1 when a slot line follows, else 0)
//   slot S CODE [btns=X] [held=X] [unid=X] [state=X] [leds=X] [battery=F] [exp=X]
//                   record S gets event CODE (a WIIUSE_ name or a number)
//                   and the given fields, which stay until changed
//   hang            the next wiiuse_poll never returns: the test stops the
//                   process from outside
//
// Every library call is logged on standard error, one line each, with the
// milliseconds since wiiuse_init after an '@'.  When the script is used up,
// the next wiiuse_poll logs "end of script" and ends the process with
// status 0.
#include "wiiuse.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SlotLine {
	int slot = 0;
	int code = WIIUSE_NONE;
	int line_no = 0;
	std::vector<std::pair<std::string, std::string>> fields;
};

struct Poll {
	int result = -1; // -1: derived from the slot lines
	bool hang = false;
	std::vector<SlotLine> slots;
};

struct Script {
	int found = 0;
	int connected = 0;
	std::vector<Poll> polls;
};

Script g_script;
size_t g_next_poll = 0;
// Never freed, as the library's records never are.
wiimote **g_records = nullptr;
int g_record_count = 0;
std::chrono::steady_clock::time_point g_start;

struct EventName {
	const char *name;
	int code;
};

const EventName kEventNames[] = {
	{"WIIUSE_NONE", WIIUSE_NONE},
	{"WIIUSE_EVENT", WIIUSE_EVENT},
	{"WIIUSE_STATUS", WIIUSE_STATUS},
	{"WIIUSE_CONNECT", WIIUSE_CONNECT},
	{"WIIUSE_DISCONNECT", WIIUSE_DISCONNECT},
	{"WIIUSE_UNEXPECTED_DISCONNECT", WIIUSE_UNEXPECTED_DISCONNECT},
	{"WIIUSE_READ_DATA", WIIUSE_READ_DATA},
	{"WIIUSE_NUNCHUK_INSERTED", WIIUSE_NUNCHUK_INSERTED},
	{"WIIUSE_NUNCHUK_REMOVED", WIIUSE_NUNCHUK_REMOVED},
	{"WIIUSE_CLASSIC_CTRL_INSERTED", WIIUSE_CLASSIC_CTRL_INSERTED},
	{"WIIUSE_CLASSIC_CTRL_REMOVED", WIIUSE_CLASSIC_CTRL_REMOVED},
	{"WIIUSE_GUITAR_HERO_3_CTRL_INSERTED", WIIUSE_GUITAR_HERO_3_CTRL_INSERTED},
	{"WIIUSE_GUITAR_HERO_3_CTRL_REMOVED", WIIUSE_GUITAR_HERO_3_CTRL_REMOVED},
};

[[noreturn]] void script_error(int line_no, const std::string &what)
{
	fprintf(stderr, "script line %d: %s\n", line_no, what.c_str());
	exit(2);
}

long whole_number(const std::string &text, int line_no)
{
	char *end = nullptr;
	long v = strtol(text.c_str(), &end, 0);
	if (text.empty() || *end != '\0')
		script_error(line_no, "not a number: " + text);
	return v;
}

int event_code(const std::string &text, int line_no)
{
	for (const EventName &e : kEventNames) {
		if (text == e.name)
			return e.code;
	}
	return (int)whole_number(text, line_no);
}

void read_script()
{
	std::string line;
	int line_no = 0;
	while (std::getline(std::cin, line)) {
		++line_no;
		line = line.substr(0, line.find('#'));
		std::istringstream words(line);
		std::string verb;
		if (!(words >> verb))
			continue;
		std::string arg;
		if (verb == "find" || verb == "connect") {
			if (!(words >> arg))
				script_error(line_no, verb + " needs a count");
			(verb == "find" ? g_script.found : g_script.connected) = (int)whole_number(arg, line_no);
		} else if (verb == "poll") {
			Poll poll;
			if (words >> arg)
				poll.result = (int)whole_number(arg, line_no);
			g_script.polls.push_back(poll);
		} else if (verb == "hang") {
			Poll poll;
			poll.hang = true;
			g_script.polls.push_back(poll);
		} else if (verb == "slot") {
			if (g_script.polls.empty())
				script_error(line_no, "slot before any poll");
			SlotLine s;
			s.line_no = line_no;
			std::string code;
			if (!(words >> arg >> code))
				script_error(line_no, "slot needs a number and an event");
			s.slot = (int)whole_number(arg, line_no);
			s.code = event_code(code, line_no);
			while (words >> arg) {
				size_t eq = arg.find('=');
				if (eq == std::string::npos)
					script_error(line_no, "field without '=': " + arg);
				s.fields.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
			}
			g_script.polls.back().slots.push_back(s);
		} else {
			script_error(line_no, "unknown directive: " + verb);
		}
	}
}

void log_call(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void log_call(const char *fmt, ...)
{
	char text[160];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof text, fmt, args);
	va_end(args);
	long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start)
	                       .count();
	fprintf(stderr, "%s @%lld\n", text, ms);
	fflush(stderr);
}

// "#N" for record N, "#?" for anything that is not one of ours.
std::string slot_name(const wiimote *wm)
{
	for (int i = 0; i < g_record_count; ++i) {
		if (g_records[i] == wm)
			return "#" + std::to_string(i);
	}
	return "#?";
}

void apply_field(wiimote *wm, const std::string &name, const std::string &value, int line_no)
{
	if (name == "battery") {
		wm->battery_level = strtof(value.c_str(), nullptr);
		return;
	}
	long v = whole_number(value, line_no);
	if (name == "btns")
		wm->btns = (uint16_t)v;
	else if (name == "held")
		wm->btns_held = (uint16_t)v;
	else if (name == "unid")
		wm->unid = (int32_t)v;
	else if (name == "state")
		wm->state = (int32_t)v;
	else if (name == "leds")
		wm->leds = (uint8_t)v;
	else if (name == "exp")
		wm->exp.type = (int32_t)v;
	else
		script_error(line_no, "unknown field: " + name);
}

} // namespace

extern "C" {

wiimote **wiiuse_init(int wiimotes)
{
	g_start = std::chrono::steady_clock::now();
	read_script();
	log_call("wiiuse_init(%d)", wiimotes);
	if (wiimotes <= 0)
		return nullptr;
	g_records = new wiimote *[(size_t)wiimotes];
	g_record_count = wiimotes;
	for (int i = 0; i < wiimotes; ++i) {
		g_records[i] = new wiimote{};
		g_records[i]->unid = i + 1;
	}
	return g_records;
}

int wiiuse_find(wiimote **wm, int max_wiimotes, int timeout)
{
	(void)wm;
	log_call("wiiuse_find(%d, %d)", max_wiimotes, timeout);
	return g_script.found;
}

int wiiuse_connect(wiimote **wm, int wiimotes)
{
	(void)wm;
	log_call("wiiuse_connect(%d)", wiimotes);
	return g_script.connected;
}

void wiiuse_set_leds(wiimote *wm, int leds)
{
	log_call("wiiuse_set_leds(%s, 0x%02x)", slot_name(wm).c_str(), leds);
	if (slot_name(wm) != "#?")
		wm->leds = (uint8_t)leds;
}

void wiiuse_rumble(wiimote *wm, int status)
{
	log_call("wiiuse_rumble(%s, %d)", slot_name(wm).c_str(), status);
}

int wiiuse_poll(wiimote **wm, int wiimotes)
{
	log_call("wiiuse_poll(%d)", wiimotes);
	if (g_next_poll >= g_script.polls.size()) {
		log_call("end of script");
		exit(0);
	}
	const Poll &poll = g_script.polls[g_next_poll++];
	if (poll.hang) {
		for (;;)
			std::this_thread::sleep_for(std::chrono::hours(1));
	}
	for (int i = 0; i < wiimotes && i < g_record_count; ++i)
		wm[i]->event = WIIUSE_NONE;
	for (const SlotLine &s : poll.slots) {
		if (s.slot < 0 || s.slot >= g_record_count)
			script_error(s.line_no, "no such slot: " + std::to_string(s.slot));
		wiimote *rec = g_records[s.slot];
		rec->event = (WIIUSE_EVENT_TYPE)s.code;
		for (const auto &field : s.fields)
			apply_field(rec, field.first, field.second, s.line_no);
	}
	if (poll.result >= 0)
		return poll.result;
	return poll.slots.empty() ? 0 : 1;
}

} // extern "C"
