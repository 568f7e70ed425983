// The folder taken as the program's own: ZORV_STANDIN_PROGRAM_DIR when set (so tests can place
// a copy and its setup program elsewhere), else the folder of the running executable.
#pragma once

#include <string>

namespace zorv::runner {

inline constexpr char kProgramDirVariable[] = "ZORV_STANDIN_PROGRAM_DIR";

// Without a trailing separator. Needs a QCoreApplication.
std::string programFolder();

}  // namespace zorv::runner
