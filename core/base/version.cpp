/*
 * Defines the program name and version texts declared in the header.
 */
#include "core/base/version.h"

namespace morvelin {

const char* const PROGRAM_NAME = "MORVELIN";
const char* const PROGRAM_VERSION = "0.1.0";

}  // namespace morvelin
