#pragma once
// The names under which agent providers are shown to people (runtime names
// at registration, health output).

#include <string>
#include <string_view>

namespace kelm::daemon {

// Empty text stays empty; a provider of the fixed table ("qwen" is "Qwen
// Code", "daz" is "DeepSeek Harness" …) or a built-in runtime identity
// ("omp" is "Oh-My-Pi") gets its row; any other provider gets its first byte
// upper-cased ("claude" is "Claude"). The table is built on first use and
// only read afterwards: safe for concurrent use.
std::string providerDisplayName(std::string_view provider);

}  // namespace kelm::daemon
