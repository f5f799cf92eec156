#include "cmd/commands.h"

#include "support/kverr.h"

namespace fwpost {
namespace cmd {

// Placeholder until the command is built.
void SignElfFile(const CommandLine&) {
    binforge::errx(1, "ERROR: the sign command is not available yet");
}

} // namespace cmd
} // namespace fwpost
