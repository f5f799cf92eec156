#include "cmd/commands.h"

#include "support/kverr.h"

namespace fwpost {
namespace cmd {

// Placeholder until the command is built.
void MergeElfFiles(const CommandLine&) {
    binforge::errx(1, "ERROR: the merge command is not available yet");
}

} // namespace cmd
} // namespace fwpost
