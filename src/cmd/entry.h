#pragma once

namespace kelm::cmd {

// Program entry: the preparation-helper mode or the command tree. Returns the
// process exit code.
int Main(int argc, char** argv);

}  // namespace kelm::cmd
