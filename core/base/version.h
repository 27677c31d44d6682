// Program name and version. Thread-safety: constants only.
#pragma once

namespace morvelin {

extern const char* const PROGRAM_NAME;
extern const char* const PROGRAM_VERSION;

}  // namespace morvelin
