#pragma once

// Runs a command function on fuzz input as the tool does, without ending the harness when the
// command ends the program through errx on a refused input: the exit becomes an exception that
// unwinds the command, so its destructors (the output's working file among them) still run.

#include <functional>

namespace fuzzutil {

// The exit status the command ended with: 0 when it returned normally.
int RunCommand(const std::function<void()>& command);

} // namespace fuzzutil
