#pragma once

// Runs a command function on fuzz input as the tool does, without ending the harness when the
// command ends the program through errx on a refused input: the exit becomes an exception that
// unwinds the command, so its destructors (the output's working file among them) still run.

#include <functional>
#include <string>
#include <vector>

namespace fuzzutil {

// The exit status the command ended with: 0 when it returned normally.
int RunCommand(const std::function<void()>& command);

// Aborts when the scratch directory holds an entry not named here: a working file left behind.
void RequireOnly(const std::vector<std::string>& names);

} // namespace fuzzutil
