/*
 * Refuses each request with an error, ignoring both inputs and leaving the disk untouched.
 */
#include "daemon/execenv/hermes_home.h"

namespace kelm::daemon::execenv {

Result<HermesHomeResult> prepareHermesHome(const HermesHomeInputs& /*inputs*/, const Logger& /*logger*/) {
  return Fail(Errorf("hermes home overlay is not available in this build"));
}

}  // namespace kelm::daemon::execenv
