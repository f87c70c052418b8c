// What the fake PowerShell does that differs between Windows and Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Starts `program` (unelevated, without waiting) with the Windows argument
// line, in `directory` (empty: the inherited one); its process id.
std::optional<std::uint32_t> start_program(const std::string& program, const std::string& argument_line,
                                           const std::string& directory);

bool make_directory(const std::string& path);

// The fake's body, given its arguments as UTF-8 (program name left out).
int fake_powershell_main(const std::vector<std::string>& args);
