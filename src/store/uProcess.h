// Starting an external program (the virus scanner) without a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Splits a configured command line into arguments: blanks separate, double
// quotes group (a quoted "" stands for one quote), nothing else is special.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Runs argv[0] (looked up on PATH when it has no '/') with the given
// arguments, stdin/stdout/stderr on /dev/null and no other inherited
// descriptors, and waits for it. Returns false when it could not be started;
// `exitCode` gets its exit status (-1 when it ended by a signal).
bool RunAndWait(const std::vector<std::string>& argv, int* exitCode = nullptr);

}  // namespace qv
