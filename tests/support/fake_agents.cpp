/*
 * Puts fake agent programs where a test's daemon or client will find them, and reads back what
 * they recorded. A test installs a program for a family under a chosen name, writes the scenario
 * it plays, and later reads its arguments, environment and input from the record directory. Files
 * are the only link between the test and the agent process, so the PassLimit helpers poll them to
 * learn how far an agent has got before they move a fake clock.
 */
#include "support/fake_agents.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/local_checks.h"

namespace kelm::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened is an error, while an empty one gives an empty string.
Result<std::string> readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Errorf("read {}: cannot open", p.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Each family exists only when the build defines the macro with its program's path. Otherwise the
// result is empty, which InstallFakeAgent turns into an error.
std::string FakeAgentBinary([[maybe_unused]] std::string_view family) {
#ifdef KELM_FAKE_ACP_AGENT
  // The Codex app-server speaks the same JSON-RPC framing; its scenarios
  // differ only in what they send.
  if (family == "acp" || family == "codex") return KELM_FAKE_ACP_AGENT;
#endif
#ifdef KELM_FAKE_STREAM_AGENT
  if (family == "stream") return KELM_FAKE_STREAM_AGENT;
#endif
#ifdef KELM_FAKE_CLI
  if (family == "cli") return KELM_FAKE_CLI;
#endif
  return {};
}

std::string FakeAgentScenarioFile(const std::string& dir, const nlohmann::json& scenario) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = 1;; ++n) {
    fs::path file = fs::path(dir) / ("scenario-" + std::to_string(n) + ".json");
    if (fs::exists(file, ec)) continue;
    std::ofstream(file, std::ios::binary) << scenario.dump();
    return file.string();
  }
}

std::string InstalledAgentPathTail(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return std::string(dir) + "\\" + std::string(name) + ".exe";
#else
  return std::string(dir) + "/" + std::string(name);
#endif
}

Result<std::string> InstallFakeAgent(const std::string& dir, const std::string& name, std::string_view family) {
  std::string bin = FakeAgentBinary(family);
  if (bin.empty()) return Fail(Errorf("no fake agent for family {}", family));
  std::error_code ec;
  fs::create_directories(dir, ec);
#ifdef _WIN32
  // A program is found by its ".exe" name, and wine creates no symbolic
  // links. Each install is a copy of its own: while one process runs the
  // image, Windows refuses to remove, or make a new hard link to, any name
  // of that same file, so hard links shared by test processes running at
  // once fail each other ("Access denied").
  fs::path link = fs::path(dir) / (name + ".exe");
  fs::remove(link, ec);
  fs::copy_file(bin, link, fs::copy_options::overwrite_existing, ec);
#else
  fs::path link = fs::path(dir) / name;
  // A link cannot be created over an existing name, so an earlier install is removed first. A
  // missing file is no error here, and the next call overwrites ec, so the check at the end judges
  // the last step tried.
  fs::remove(link, ec);
  if (family == "cli") {
    // It reads the folder its own path names (/proc/self/exe), which a
    // symbolic link would leave at the build tree.
    fs::create_hard_link(bin, link, ec);
    // Hard links cannot cross file systems, so a copy stands in; its outcome replaces the link's
    // error in ec.
    if (ec) fs::copy_file(bin, link, fs::copy_options::overwrite_existing, ec);
  } else {
    // A relative target would be resolved from the link's own folder, so the build has to supply
    // an absolute path.
    fs::create_symlink(bin, link, ec);
  }
#endif
  if (ec) return Fail(Errorf("install fake agent {}: {}", link.string(), ec.message()));
  return link.string();
}

Result<std::string> InstallVersionedTool(const std::string& dir, const std::string& name,
                                         std::string_view version_line) {
  auto path = InstallFakeAgent(dir, name, "cli");
  if (!path) return path;
  // The answer lies beside the program because the cli fake reads the folder it was started from:
  // "git" gets "git_--version.out".
  const fs::path answer = fs::path(dir) / (name + "_--version.out");
  std::ofstream out(answer, std::ios::binary | std::ios::trunc);
  out << version_line << "\n";
  // Flushing here brings out a write error that the stream's destructor would swallow.
  if (!out.flush()) return Fail(Errorf("write {}: failed", answer.string()));
  return path;
}

std::string PathListWith(std::string_view dir, std::string_view rest) {
#ifdef _WIN32
  constexpr char kSep = ';';
#else
  constexpr char kSep = ':';
#endif
  std::string out(dir);
  // No separator is added for an empty rest, since POSIX reads an empty PATH entry as the current
  // directory.
  if (!rest.empty()) (out += kSep) += rest;
  return out;
}

Result<FakeAgentRecord> ReadFakeAgentRecord(const std::string& record_dir) {
  FakeAgentRecord rec;
  fs::path dir(record_dir);
  for (auto [file, out] : {std::pair{"argv.json", &rec.argv}, std::pair{"env.json", &rec.env}}) {
    auto text = readText(dir / file);
    if (!text) return Fail(text.error());
    auto v = nlohmann::json::parse(*text, nullptr, false);
    // With exceptions off, broken JSON parses to a discarded value, which is not an array either,
    // so this check covers both cases.
    if (!v.is_array()) return Fail(Errorf("{}: not a JSON array", file));
    for (const auto& e : v) out->push_back(e.get<std::string>());
  }
  auto text = readText(dir / "stdin.jsonl");
  if (!text) return Fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    // An unreadable line is kept as null, so entry i still matches line i of the file.
    rec.stdin_lines.push_back(v.is_discarded() ? nlohmann::json() : v);
  }
  return rec;
}

bool FakeAgentReadRequest(const std::string& record_dir, std::string_view method) {
  auto text = readText(fs::path(record_dir) / "stdin.jsonl");
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    // The id tells a request from a notification of the same method. A last line that is only half
    // written fails to parse and does not count, and a later poll sees it whole.
    if (v.is_object() && v.contains("id") && v.value("method", "") == method) return true;
  }
  return false;
}

// The clock moves only after the agent's record shows the request, or once the wait gives up. The
// thread holds clock by reference, so the clock must outlive the returned jthread, which joins
// when dropped.
std::jthread PassLimitOnceRead(FakeClock& clock, Duration limit, std::string record_dir, std::string method) {
  return std::jthread([&clock, limit, dir = std::move(record_dir), m = std::move(method)] {
    (void)Eventually([&] { return FakeAgentReadRequest(dir, m); });
    clock.Advance(limit);
  });
}

// Expects one more line in hung_file for each run that hangs; a missing file counts as 0 lines.
// With runs = 2 the clock advances once at the first line and again at the second, so each run
// gets a full limit of its own. The clock must outlive the thread here too.
std::jthread PassLimitPerHungRun(FakeClock& clock, Duration limit, std::string hung_file, int runs) {
  return std::jthread([&clock, limit, file = std::move(hung_file), runs] {
    auto lines = [&] {
      std::ifstream in(file);
      int n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    };
    for (int i = 1; i <= runs; ++i) {
      (void)Eventually([&] { return lines() >= i; });
      clock.Advance(limit);
    }
  });
}

}  // namespace kelm::test
