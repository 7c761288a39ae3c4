// The program's command-line arguments as UTF-8 text.
//
// Linux hands them over as bytes, taken as they are. On Windows, main()'s
// argv is in the ANSI code page, which cannot hold every letter of a folder
// name ("--config-dir C:\Radio\Łódź"), so they are read again from the wide
// command line.
//
// Thread safety: call from main's thread.
#pragma once

#include <string>
#include <vector>

namespace kestrova {

// Every argument, the program's name first.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kestrova
