#include "platform/process_end.h"

#include <cstdlib>

// std::_Exit, not _exit: a sanitizer takes the latter for a normal end and
// reports the threads still running (stream handles keep theirs by design).
void endProcess(int status) { std::_Exit(status); }
