#pragma once
// The run of an opencode-family program (opencode and the programs built on
// it): the prompt on standard input, the event reader of opencode_stream.h
// in the program's dialect, and one decision of the Result in which every
// text names the program. The backends fill it in their Execute; only they
// include this header.

#include "agent/backends/opencode/opencode.h"
#include "agent/backends/opencode/opencode_stream.h"
#include "agent/stream/stream_run.h"

namespace kelm::agent {

struct opencodeRun : streamRun {
  bool v2 = false;  // interrupt the server-side session before ending the tree
  bool separatesReasoning = false;
  opencodeDialect dialect;
  Duration terminateGrace = std::chrono::seconds(5);
  opencodeRunConnection conn;
  opencodeSessionTracker tracker;

  void inputWriter() override { sendRawPromptAndClose(); }
  // Reads the events, waits for the program and decides, first match
  // wins: deadline ("<agent> timed out after <timeout>"), cancellation
  // ("execution cancelled"), an exit error of a completed run ("<agent>
  // exited with error: …"), an exit error after an end-of-stream failure
  // (appended after "; "), a failed prompt write of a run that did not
  // finish cleanly; otherwise the reader's outcome.
  void runWorker() override;
};

}  // namespace kelm::agent
