/*
 * Copies the argv strings, program name included, into owned strings.
 */
#include "platform/program_args.h"

namespace kelm::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kelm::platform
