// The command lines that our emulated remotes take on standard input,
// wiimote-emu's and bt-remote's alike: a line is a verb and its words.  The
// buttons commands are the same in both:
//
//   press NAME...      these buttons go down
//   release NAME...    these buttons go up
//   buttons NAME...    exactly these buttons down ("buttons" alone: none)
//
// with the names of button_by_name().  Each program runs the other verbs
// itself.
#ifndef WIIDRIVE_REMOTE_COMMANDS_H
#define WIIDRIVE_REMOTE_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wiiemu {

// Standard input, taken in pieces as read() returns them, handed out as
// lines without their line end (nor a carriage return before it).
class LineReader {
public:
	void add(const char *data, size_t size) { pending_.append(data, size); }
	// The next whole line; false until one has come.
	bool next(std::string *line);

private:
	std::string pending_;
};

struct Command {
	std::string verb;
	std::vector<std::string> args;
};

// The words of a line; false for a line with none.
bool parse_command(const std::string &line, Command *out);

// The buttons commands.  False when the command is none of them; otherwise
// *next is the buttons held after it, given those held now, or *error (not
// empty) says why the command is refused: a name that is no button, or
// press or release with no button at all.
bool button_command(const Command &cmd, uint16_t held, uint16_t *next, std::string *error);

} // namespace wiiemu

#endif
