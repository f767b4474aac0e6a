// pty_helpers - pseudo-terminals, scratch directories and fresh processes
// for the tests of the Win32 communications layer.
//
// The layer keeps every port it opens until the process ends (there is no
// CloseHandle), so each case runs in a child process of its own: the child
// makes its devices, calls the layer and hands back a plain record of what
// it saw; the test judges that record.
#ifndef WIIDRIVE_WIN32_TESTS_PTY_HELPERS_H
#define WIIDRIVE_WIN32_TESTS_PTY_HELPERS_H

#include <windows.h>

#include <gtest/gtest.h>
#include <termios.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <unistd.h>

#include "test_emulator.h"

// Under a user-mode emulator (a cross build's tests, run by qemu-user) what
// the emulator does not pass on to the kernel cannot be tested: qemu 7.2
// does not know TIOCGEXCL (ENOSYS), so the tests cannot read the exclusive
// mode back, and it reads 1000000 baud back as 0.  Those cases are left out
// there, and the test ends skipped, naming them; on the kernel itself every
// case runs.
constexpr bool kEmulated = WIIDRIVE_TESTS_EMULATED != 0;
constexpr const char *kNoExclUnderEmulator = "qemu-user does not know TIOCGEXCL";
constexpr const char *kNoMegabaudUnderEmulator = "qemu-user reads 1000000 baud back as 0";

// Ends the child with a message when a step of its set-up fails: the case
// then fails with "child exited with status 99".
[[noreturn]] void die(const char *szWhat);

// A pseudo-terminal.  The master stands for the far end of the serial line;
// the slave is the serial port.  peek is the test's own descriptor on the
// slave, opened before the layer opens it, for tcgetattr and the like.
struct Pty {
	int master = -1;
	int peek = -1;
	std::string slave;
	Pty();
	~Pty();
	Pty(const Pty &) = delete;
	Pty &operator=(const Pty &) = delete;
	termios line() const; // the slave's settings, read through peek
};

// A fresh directory, made the working directory of the (child) process for
// as long as it lives, then removed with what it holds.
struct ScratchDir {
	std::string path;
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
};

// A process of its own that opens `path`, plainly as a terminal program or
// cat would or, exclusively, with TIOCEXCL set on it, and holds it until
// released: then it ends at once, closing what it opened and clearing
// nothing, as a killed program does.
class HolderProcess {
public:
	enum Hold { kPlainly, kExclusively };
	// uid: the user it runs as (a process started by root may choose), or
	// -1 for the test's own.
	HolderProcess(const std::string &path, int flags, Hold hold = kPlainly, int uid = -1);
	~HolderProcess();
	HolderProcess(const HolderProcess &) = delete;
	HolderProcess &operator=(const HolderProcess &) = delete;
	void release();

private:
	pid_t m_pid = -1;
	int m_hold = -1;
};

// Whether the kernel lets this process open a terminal that is in exclusive
// mode (TIOCEXCL): only a privileged one (CAP_SYS_ADMIN) may.
bool may_open_exclusive_terminals();

// Makes name a symbolic link to target, in the working directory.
void link_as(const std::string &target, const char *szName);

// Number of descriptors the process has open.
int open_descriptors();

// Reads from fd (a pty master) until cbWant bytes came or 5 s passed, then
// goes on reading for iQuietMs more, to catch bytes beyond those wanted.
// Returns how many bytes were stored in buf (at most cbBuf).
size_t read_line_bytes(int fd, unsigned char *buf, size_t cbBuf, size_t cbWant, int iQuietMs);

// Whether two sets of line settings are the same in every field.
bool same_line(const termios &a, const termios &b);

// The descriptor behind a handle, as windows.h documents handles.
inline int fd_of(HANDLE h)
{
	return (int)((intptr_t)h - 1);
}

// Seconds on the monotonic clock.
double now_seconds();

// Checks the line settings that the program's set-up must leave: 115200
// baud, 8N1, no flow control, CLOCAL, raw, reads that return at once.
void expect_program_line(const termios &t);

// Checks the DCB that GetCommState must report after the program's set-up.
void expect_program_dcb(const DCB &dcb);

testing::AssertionResult run_child(void *pOut, size_t cbOut, void (*run)(void *pOut, void *pFn), void *pFn);

// Runs fn() in a child process and stores its result (a plain record) in
// *pOut.  Fails when the child does not end normally within 30 s.
template <typename T, typename F> testing::AssertionResult in_child(T *pOut, F fn)
{
	static_assert(std::is_trivially_copyable<T>::value, "the result crosses a pipe");
	auto run = [](void *pResult, void *pFn) {
		T result = (*(F *)pFn)();
		memcpy(pResult, &result, sizeof result);
	};
	return run_child(pOut, sizeof(T), run, &fn);
}

// Runs each case of a table (records with a szCase) in a child process of
// its own: child(c) runs there and returns the record of what it saw,
// judge(c, seen) checks that record here, under a trace naming the case.
template <typename Case, size_t N, typename Child, typename Judge>
void each_case_in_child(const Case (&cases)[N], Child child, Judge judge)
{
	each_case_in_child(
		cases, child, judge, [](const Case &) -> const char * { return nullptr; }, nullptr);
}

// The same, where cannot(c) gives the reason why a case cannot be tested
// under an emulator (nullptr when it can): under one (kEmulated) such cases
// are left out, and *pLeftOut gets their names with the reasons.
template <typename Case, size_t N, typename Child, typename Judge, typename Cannot>
void each_case_in_child(const Case (&cases)[N], Child child, Judge judge, Cannot cannot, std::string *pLeftOut)
{
	for (const Case &c : cases) {
		const char *szWhy = kEmulated ? cannot(c) : nullptr;
		if (szWhy) {
			*pLeftOut += std::string(pLeftOut->empty() ? "left out under the emulator: " : "; ") +
			             c.szCase + " (" + szWhy + ")";
			continue;
		}
		SCOPED_TRACE(c.szCase);
		decltype(child(c)) seen;
		ASSERT_TRUE(in_child(&seen, [&] { return child(c); }));
		judge(c, seen);
	}
}

#endif
