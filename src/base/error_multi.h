#pragma once
// fmt.Errorf with several %w verbs. Kept apart from base/error.h, which
// nearly every file includes, so that this rarely needed form does not weigh
// on them.

#include <string>
#include <vector>

#include "base/error.h"

namespace kelm {

// An error with the text given whole whose every non-nil cause stays
// reachable by Is and As, searched in the given order. Nil when every cause
// is nil.
Error WrapAll(std::string text, std::vector<Error> causes);

}  // namespace kelm
