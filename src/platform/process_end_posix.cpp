#include "platform/process_end.h"

#include <unistd.h>

void endProcess(int status) { _exit(status); }
