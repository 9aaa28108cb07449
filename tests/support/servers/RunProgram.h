// Runs a system program for a fixture, without a shell, with a bounded wait.
#pragma once
#include <string>
#include <vector>

// Runs argv[0] (a full path) with the arguments, feeding input on its standard input and
// collecting its standard output and error into output. Returns the exit code, or -1 when it
// could not run or did not end within timeoutSeconds (it is then killed).
int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output = nullptr,
               int timeoutSeconds = 60);
// The first of the paths that exists and is executable, or empty.
std::string FindProgram(const std::vector<std::string>& candidates);
