#include "agent/redact.h"

#include <memory>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace kelm::redact {

namespace {

struct rule {
  std::unique_ptr<RE2> re;
  std::string replacement;  // RE2 form: \1 for the first group
};

struct ruleTable {
  std::vector<rule> rules;
  // Every rule's pattern in one automaton: one scan tells whether any rule
  // matches at all, which for almost every text is no.
  std::unique_ptr<RE2::Set> any;
};

// Built on first use, read-only afterwards.
const ruleTable& table() {
  static const ruleTable built = [] {
    const std::pair<const char*, const char*> defs[] = {
        // AWS long-term access key id.
        {R"(\bAKIA[0-9A-Z]{16}\b)", "[REDACTED AWS KEY]"},
        // AWS secret access key assignment.
        {R"((?i)(?:aws_secret_access_key|secret_?access_?key)\s*[=:]\s*[A-Za-z0-9/+=]{40})", "[REDACTED AWS SECRET]"},
        // PEM private key block.
        {R"((?s)-----BEGIN[A-Z\s]*PRIVATE KEY-----.*?-----END[A-Z\s]*PRIVATE KEY-----)", "[REDACTED PRIVATE KEY]"},
        // GitHub personal, OAuth, user-to-server, server-to-server and refresh tokens.
        {R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{36,255}\b)", "[REDACTED GITHUB TOKEN]"},
        // GitHub fine-grained personal access token.
        {R"(\bgithub_pat_[A-Za-z0-9_]{20,255}\b)", "[REDACTED GITHUB TOKEN]"},
        // Secret API keys of the "sk-" form.
        {R"(\bsk-[A-Za-z0-9_-]{20,}\b)", "[REDACTED API KEY]"},
        // Slack bot, user, OAuth, refresh, app, service and enterprise tokens.
        {R"(\bxox[bporase]-[A-Za-z0-9-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
        // Slack app-level token.
        {R"(\bxapp-[A-Za-z0-9-]{10,}\b)", "[REDACTED SLACK TOKEN]"},
        // GitLab personal access token.
        {R"(\bglpat-[A-Za-z0-9_-]{20,}\b)", "[REDACTED GITLAB TOKEN]"},
        // Google API key; the character after it stays.
        {R"(\bAIza[0-9A-Za-z_-]{35}([^0-9A-Za-z_-]|$))", "[REDACTED GOOGLE API KEY]\\1"},
        // Stripe live secret and restricted keys.
        {R"(\b(?:sk|rk)_live_[0-9A-Za-z]{16,}\b)", "[REDACTED STRIPE KEY]"},
        // JSON Web Token.
        {R"(\bey[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)", "[REDACTED JWT]"},
        // Bearer credentials.
        {R"((?i)\bBearer\s+[A-Za-z0-9\-._~+/]+=*)", "Bearer [REDACTED]"},
        // Connection URLs with a password.
        {R"((?i)(?:postgres|mysql|mongodb|redis|amqp)(?:ql)?://[^:\s]+:[^@\s]+@)", "[REDACTED CONNECTION STRING]@"},
        // Credential-named assignments.
        {R"((?i)(?:API_KEY|API_SECRET|SECRET_KEY|SECRET|ACCESS_TOKEN|AUTH_TOKEN|PRIVATE_KEY|DATABASE_URL|DB_PASSWORD|DB_URL|REDIS_URL|PASSWORD|TOKEN)\s*[=:]\s*\S+)",
         "[REDACTED CREDENTIAL]"},
    };
    ruleTable out;
    out.any = std::make_unique<RE2::Set>(RE2::Options(), RE2::UNANCHORED);
    for (const auto& [pattern, replacement] : defs) {
      out.rules.push_back({std::make_unique<RE2>(pattern), replacement});
      if (out.any->Add(pattern, nullptr) < 0) out.any.reset();
    }
    if (out.any && !out.any->Compile()) out.any.reset();
    return out;
  }();
  return built;
}

// False only when no rule can match text; a set that could not be built or
// ran out of memory answers true, and every rule then runs.
bool mayMatch(const ruleTable& t, std::string_view text) {
  if (!t.any) return true;
  RE2::Set::ErrorInfo info{};
  if (t.any->Match(text, nullptr, &info)) return true;
  return info.kind != RE2::Set::kNoError;
}

}  // namespace

std::string Text(std::string_view text) {
  const ruleTable& t = table();
  std::string out(text);
  // Text no rule matches passes every rule unchanged, so skipping them all
  // gives the same result as running them in order.
  if (!mayMatch(t, text)) return out;
  for (const auto& r : t.rules) RE2::GlobalReplace(&out, *r.re, r.replacement);
  return out;
}

InputMapT InputMap(const InputMapT& m) { return redactMap(m, 0); }

InputMapT redactMap(const InputMapT& m, int depth) {
  if (depth >= kMaxDepth) return {{"_", kDepthLimitMarker}};
  InputMapT out;
  for (const auto& [k, v] : m) out.emplace(k, redactValue(v, depth + 1));
  return out;
}

nlohmann::json redactValue(const nlohmann::json& v, int depth) {
  if (depth >= kMaxDepth) return kDepthLimitMarker;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return Text(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(redactValue(e, depth + 1));
      return out;
    }
    case nlohmann::json::value_t::object: {
      // A nested object counts at the depth of the value holding it.
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : v.items()) out[k] = redactValue(e, depth + 1);
      return out;
    }
    default:
      return v;
  }
}

}  // namespace kelm::redact
