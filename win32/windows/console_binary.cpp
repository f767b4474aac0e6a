// Standard output in binary mode, before main runs.
//
// The C runtime of Windows opens standard output in text mode, where every
// "\n" printed goes out as "\r\n".  The program's console text is defined
// byte for byte, so every Windows build links this unit, which switches
// standard output to binary mode during static initialisation.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

extern "C" {
// Named so that the linker can be told to keep this unit (see CMakeLists.txt):
// nothing else refers to it.
extern const int wiidrive_console_binary;
const int wiidrive_console_binary = _setmode(_fileno(stdout), _O_BINARY);
}
