// Generated tool output for the stream benchmarks.

#pragma once

#include <cstddef>
#include <string>

namespace kelm::bench {

// Text of n bytes with what tool output holds: code, quotes, tabs, new lines
// and some non-ASCII.
inline std::string ToolText(std::size_t n, int seed) {
  static const char* lines[] = {
      "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n",
      "\tif err := json.NewDecoder(r.Body).Decode(&req); err != nil { return }\n",
      "// résumé: \"quoted\" <tag> & more\n",
      "src/agent/backends/claude/claude.cpp:123:45: warning: unused variable 'x'\n",
  };
  std::string s;
  s.reserve(n + 100);
  for (int i = seed; s.size() < n; ++i) s += lines[i % 4];
  s.resize(n);
  return s;
}

}  // namespace kelm::bench
