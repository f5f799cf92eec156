#pragma once

// Runs a command function on fuzz input as the tool does, without ending the harness when the
// command ends the program through errx on a refused input: the exit becomes an exception that
// unwinds the command, so its destructors (the output's working file among them) still run.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace fuzzutil {

// The exit status the command ended with: 0 when it returned normally.
int RunCommand(const std::function<void()>& command);

// Aborts when the scratch directory holds an entry not named here: a working file left behind.
// Names the entry on the diagnostics stream first.
void RequireOnly(const std::vector<std::string>& names);

// Where the harness's own diagnostics go (stderr until set): the tool's standard output and
// error are silenced during a run, see fuzzquiet.cpp.
void SetDiagnostics(std::FILE* stream);

} // namespace fuzzutil
