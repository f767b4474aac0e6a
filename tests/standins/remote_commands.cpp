/*
 * Buffers raw input into lines, splits a line into words and folds button names into a new held
 * mask; only the line buffer keeps state between calls.
 */
#include "remote_commands.h"

#include "remote_model.h"

#include <sstream>

namespace wiiemu {

bool LineReader::next(std::string *line)
{
	size_t eol = pending_.find('\n');
	if (eol == std::string::npos)
		return false;
	line->assign(pending_, 0, eol);
	// Later bytes stay buffered, since one add() may bring several lines or part of one.
	pending_.erase(0, eol + 1);
	if (!line->empty() && line->back() == '\r')
		line->pop_back();
	return true;
}

bool parse_command(const std::string &line, Command *out)
{
	std::istringstream in(line);
	*out = Command();
	if (!(in >> out->verb))
		return false;
	for (std::string a; in >> a;)
		out->args.push_back(a);
	return true;
}

bool button_command(const Command &cmd, uint16_t held, uint16_t *next, std::string *error)
{
	if (cmd.verb != "press" && cmd.verb != "release" && cmd.verb != "buttons")
		return false;
	error->clear();
	// With 0x0003 held, "release ONE" (0x0002) gives 0x0001 and "buttons ONE" gives 0x0002.
	uint16_t mask = 0;
	for (const std::string &a : cmd.args) {
		uint16_t b = button_by_name(a);
		if (!b) {
			*error = "no button " + a;
			// Still true, as the verb was recognised; *next stays unwritten, so *error must be
			// checked first.
			return true;
		}
		mask |= b;
	}
	if (cmd.verb != "buttons" && !mask) {
		*error = cmd.verb + " needs a button";
		return true;
	}
	*next = cmd.verb == "press" ? held | mask : cmd.verb == "release" ? held & ~mask : mask;
	return true;
}

} // namespace wiiemu
