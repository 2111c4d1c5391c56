#include "platform/process_end.h"

#include <windows.h>

void endProcess(int status) {
    // Ends every thread, this one included, and runs no library's detach.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // Not reached: the call ends the process it is made from.
    ExitProcess(static_cast<UINT>(status));
}
