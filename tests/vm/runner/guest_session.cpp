#include "guest_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const char *const kConnected = "Connected to 1 wiimotes (of 1 found).\n";
const char *const kDisconnected = "\n\n--- DISCONNECTED [wiimote id 1] ---\n";

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

std::string escaped(const std::string &s)
{
	std::string out;
	char buf[8];
	for (unsigned char c : s) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\\')
			out += "\\\\";
		else if (c < 0x20 || c >= 0x7f) {
			snprintf(buf, sizeof buf, "\\x%02x", c);
			out += buf;
		} else
			out += (char)c;
	}
	return out;
}

std::string status_block(int attachment, int id)
{
	const char *leds[] = {"1 0 0 0", "0 1 0 0", "0 0 1 0", "0 0 0 1"};
	return "\n\n--- CONTROLLER STATUS [wiimote id " + std::to_string(id) +
	       "] ---\n"
	       "attachment:      " +
	       std::to_string(attachment) +
	       "\n"
	       "speaker:         0\n"
	       "ir:              0\n"
	       "leds:            " +
	       leds[(id - 1) & 3] +
	       "\n"
	       "battery:         0.800000 %\n";
}

std::string event_block(std::initializer_list<const char *> down, int id)
{
	std::string s = "\n\n--- EVENT [id " + std::to_string(id) + "] ---\n";
	for (const char *b : down)
		s += std::string(b) + " pressed\n";
	return s;
}

bool GuestSession::fail(const std::string &why)
{
	failures_.push_back(why);
	printf("%s: FAILED: %s\n", name_, why.c_str());
	return false;
}

bool GuestSession::request(const std::string &line)
{
	return vm_.send(line) || fail("the control port did not take \"" + line + "\"");
}

bool GuestSession::line(const std::string &prefix, double timeout, std::string *got)
{
	auto match = [&prefix](const std::string &l) {
		return starts_with(l, prefix) || starts_with(l, "guest: error");
	};
	std::string l;
	if (!vm_.wait_line(match, timeout, &l))
		return fail("no \"" + prefix + "\" from the guest within " + std::to_string((int)timeout) + " s");
	if (!starts_with(l, prefix))
		return fail(l);
	if (got)
		*got = l;
	return true;
}

bool GuestSession::expect_output(double timeout)
{
	std::string got;
	if (!request("wait-out " + std::to_string(expected_out_.size()) + " " + std::to_string((int)timeout)) ||
	    !line("guest: out ", timeout + 30, &got))
		return false;
	size_t have = strtoul(got.c_str() + strlen("guest: out "), nullptr, 10);
	if (have != expected_out_.size())
		return fail("wiidrive printed " + std::to_string(have) + " bytes, " +
		            std::to_string(expected_out_.size()) + " expected by now");
	return true;
}

bool GuestSession::read_output(std::string *out, std::string *err)
{
	std::string got;
	if (!line("guest: stdout ", 30, &got))
		return false;
	size_t n = strtoul(got.c_str() + strlen("guest: stdout "), nullptr, 10);
	if (!vm_.read_bytes(n, out, 30))
		return fail("the guest sent less than the " + std::to_string(n) + " bytes of output");
	if (!line("guest: stderr ", 30, &got))
		return false;
	n = strtoul(got.c_str() + strlen("guest: stderr "), nullptr, 10);
	if (!vm_.read_bytes(n, err, 30))
		return fail("the guest sent less than the " + std::to_string(n) + " bytes of stderr");
	return true;
}

bool GuestSession::greeting_was_led_1_and_rumble(const std::vector<std::string> &texts, long rumble_ms)
{
	std::vector<std::string> seen;
	for (const std::string &l : texts) {
		if (starts_with(l, "leds ") || starts_with(l, "rumble "))
			seen.push_back(starts_with(l, "rumble off") ? "rumble off" : l);
	}
	const std::vector<std::string> want = {"leds 1 0 0 0", "rumble on", "rumble off"};
	if (seen != want) {
		std::string s;
		for (const std::string &l : seen)
			s += " [" + l + "]";
		return fail("the remote saw this greeting:" + s);
	}
	if (rumble_ms < 100)
		return fail("the greeting rumbled " + std::to_string(rumble_ms) + " ms, not 200");
	return true;
}

void GuestSession::print_verdict(bool ok) const
{
	if (ok)
		printf("%s: PASSED\n", name_);
	else
		printf("%s: FAILED, %zu problem(s): the first was: %s\n", name_, failures_.size(),
		       failures_.empty() ? "?" : failures_[0].c_str());
}

void GuestSession::report_transcript() const
{
	printf("%s: control port transcript:\n", name_);
	for (const auto &tl : vm_.transcript())
		printf("  %7.2f %s\n", tl.first, escaped(tl.second).c_str());
	printf("%s: COM3 carried: \"%s\"\n", name_, escaped(vm_.serial()).c_str());
}
