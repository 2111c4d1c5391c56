/*
 * Builds a quoted here-document command writing text to a file; a final newline keeps the end
 * marker on its own line.
 */
#include "support/host_command.h"

namespace fake {

std::string writeFileCommand(const std::string& path, const std::string& contents) {
    std::string text = contents;
    if (text.empty() || text.back() != '\n') text += '\n';
    return "cat > '" + path + "' <<'TOVIX_END_OF_FILE'\n" + text + "TOVIX_END_OF_FILE\n";
}

}  // namespace fake
