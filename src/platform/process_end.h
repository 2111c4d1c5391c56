// The end of the process, at once, from any thread. Other threads may be
// anywhere when it comes: a stream's receive thread in the middle of an
// allocation, a worker on its way out of its thread. So nothing more runs in
// the process, neither exit handlers and static destructors nor the system
// libraries' clean-up, any of which could wait for good on a lock that one of
// those threads held (on Windows, ExitProcess does exactly that: it ends the
// other threads wherever they are, then runs every library's detach under the
// loader's lock). On Linux std::_Exit (process_end_posix.cpp); on Windows
// TerminateProcess on the process itself (process_end_windows.cpp).
#pragma once

// Ends the process with exit status `status` (0 to 255). Writes and flushes
// nothing: whoever has lines to flush does so first.
[[noreturn]] void endProcess(int status);
