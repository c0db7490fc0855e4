#pragma once
// Where the program runs from.
#include <string>

namespace platform
{
// Full path of the running executable (symbolic links resolved); empty when
// the system cannot tell.
std::string executablePath();

// The process's current directory; empty when the system cannot tell.
std::string currentDirectory();
}
