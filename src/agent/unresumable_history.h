#pragma once
// Whether a provider's refusal means the saved conversation cannot be sent
// again: the provider rejected a message with empty content and named that
// message by its role or its position. Resuming would only repeat the
// refusal, so the caller starts a fresh session instead.

#include <string_view>

namespace kelm::agent {

// True when text is not empty and both complains about empty content and
// points at an assistant message or a message's position. Case is ignored.
bool UnresumableHistory(std::string_view text);

}  // namespace kelm::agent
