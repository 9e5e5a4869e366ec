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
  // A character cut at the end becomes spaces: the text stays valid UTF-8,
  // which the JSON writer of the generators insists on.
  size_t lead = n;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && static_cast<unsigned char>(s[lead - 1]) >= 0xC0) {
    const unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (n - (lead - 1) < want) s.replace(lead - 1, n - (lead - 1), n - (lead - 1), ' ');
  }
  return s;
}

}  // namespace kelm::bench
