#include "run.h"

#include <stdlib.h>

std::string call_texts(const RunResult &run)
{
	std::string text;
	for (const Call &call : run.calls)
		text += call.text + "\n";
	return text;
}

void parse_log(const std::string &err, RunResult *run)
{
	size_t pos = 0;
	while (pos < err.size()) {
		size_t end = err.find('\n', pos);
		if (end == std::string::npos)
			end = err.size();
		std::string line = err.substr(pos, end - pos);
		pos = end + 1;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		size_t at = line.rfind(" @");
		if (at != std::string::npos && at + 2 < line.size() &&
		    line.find_first_not_of("0123456789", at + 2) == std::string::npos)
			run->calls.push_back({line.substr(0, at), atol(line.c_str() + at + 2)});
		else
			run->err += line + "\n";
	}
}
