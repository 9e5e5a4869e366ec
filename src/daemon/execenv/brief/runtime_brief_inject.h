#pragma once
// How the runtime brief reaches the agent program and how it is taken away:
// the brief is written into the instruction file the program reads from its
// working directory at start ("CLAUDE.md", "QWEN.md", "CODEBUDDY.md" or
// "AGENTS.md"), fenced by a begin and an end marker line. The user's own
// text in that file, outside the fence, is never touched: the block is
// appended to it, replaced in place on a later run and, after a run in the
// user's own directory, cut out again so that the file comes back byte for
// byte (or goes, when the daemon created it).
//
// The instruction file may be a user's link (CLAUDE.md pointing at
// AGENTS.md): it is read whole and written once in place, following the
// link, never replaced by rename, so the link and the target's mode stay.
// A file is never truncated before its new content is ready.
//
// No locks: the task runner calls these for one task's working directory
// from that task's own worker. Concurrent calls on the same file race.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "daemon/execenv/prepare/task_context.h"
#include "platform/target_os.h"

namespace kelm::daemon::execenv {

// The fence lines; each ends with one line feed inside the block.
inline constexpr std::string_view kRuntimeConfigBeginMarker = "<!-- BEGIN KELM-RUNTIME (auto-managed; do not edit) -->";
inline constexpr std::string_view kRuntimeConfigEndMarker = "<!-- END KELM-RUNTIME -->";

// An instruction file larger than this is refused rather than read: such a
// file is not something an agent program reads as instructions.
inline constexpr std::size_t kRuntimeConfigReadLimit = std::size_t(16) << 20;

// The outcome of InjectRuntimeConfig: the brief text, always built, and
// the error of writing it (success when the provider has no file).
struct RuntimeConfigInjection {
  std::string Content;
  Status Err;
};

// Builds the brief for task (buildMetaSkillContentSlim with os) and writes
// it into the provider's instruction file in workDir with
// writeRuntimeConfigFile. A provider without an instruction file writes
// nothing and succeeds. The caller treats Err as a warning: the brief is
// still valid for runtimes that take it as their system prompt.
RuntimeConfigInjection InjectRuntimeConfig(std::string_view workDir, std::string_view provider,
                                           const TaskContextForEnv& task,
                                           platform::TargetOS os = platform::HostTargetOS());

// Cuts the block (and the blank-line separator injection added before it)
// out of the provider's instruction file in workDir. The rest is written
// back when anything is left or the separator was found, so a pre-existing
// file, an empty one included, comes back exactly; otherwise the daemon
// made the file and it is deleted. Success when the provider has no file,
// the file is missing or holds no block.
// Errors: "read runtime config <path>: <cause>", "remove runtime config
// <path>: <cause>"; a write error as the file system gives it.
Status CleanupRuntimeConfig(std::string_view workDir, std::string_view provider);

// The instruction file's path (workDir joined with the file name), or ""
// when the provider has none. A built-in runtime identity (agent registry)
// takes the file of its protocol family ("omp" on "pi": "AGENTS.md");
// other names are compared exactly, case included.
std::string runtimeConfigPath(std::string_view workDir, std::string_view provider);

// Writes the block holding content (every trailing line feed removed, one
// put back) into the file at path: an existing first block is replaced in
// place; without one the block is appended after two line feeds to the old
// bytes, untrimmed; a missing file is created (mode 0644 before the umask)
// holding only the block. An existing file keeps its mode.
// Errors: "read existing runtime config <path>: <cause>" (a directory, an
// unreadable or oversized file; the file is left untouched); a write error
// as the file system gives it.
Status writeRuntimeConfigFile(const std::string& path, std::string_view content);

// Where the daemon's block lies in content.
struct MarkerBlock {
  std::size_t Start = 0;  // the first byte of the begin marker
  std::size_t End = 0;    // one past the block: after the end marker and one line feed after it
  bool Found = false;
};

// Only the first begin marker counts (a second block is ordinary text, an
// end marker before it is ignored). Without an end marker after it the block
// runs to the end of content. One line feed after the end marker belongs to
// the block; a carriage return does not.
MarkerBlock locateMarkerBlock(std::string_view content);

}  // namespace kelm::daemon::execenv
