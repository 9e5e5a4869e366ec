// The console writer and reader on a real console: the child (this program
// again, KELM_CT_CHILD naming its part) is started with a console of its own
// while its standard streams stay pipes, works on that console through
// CONOUT$ and CONIN$, and reports on standard output what the console holds.
#include "platform/windows/console_text.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace kelm::platform {
namespace console_text_test {
namespace {

// "Überprüfen 张伟 ✓ naïve"
const std::string kText =
    "\xC3\x9C" "berpr\xC3\xBC" "fen \xE5\xBC\xA0\xE4\xBC\x9F \xE2\x9C\x93 na\xC3\xAF" "ve";

HANDLE openConsole(const wchar_t* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     0, nullptr);
}

// "write": writes kText one byte at a time, so every character beyond ASCII
// is cut between writes, then prints the first screen line. "read": types
// a line into the console's input and prints what the reader hands on.
// Exit code kNoConsoleOps: the console refused to place the cursor or take
// typed input (wine 8's console host without a display does).
constexpr int kNoConsoleOps = 3;
int childMain(const std::string& part) {
  if (part == "write") {
    HANDLE out = openConsole(L"CONOUT$");
    if (out == INVALID_HANDLE_VALUE) return 2;
    COORD origin{0, 0};
    if (!SetConsoleCursorPosition(out, origin)) return kNoConsoleOps;
    ConsoleTextWriter w(out);
    for (char c : kText) {
      if (!w.Write(std::string_view(&c, 1))) return 4;
    }
    std::wstring line(80, L'\0');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(out, line.data(), DWORD(line.size()), origin, &got)) return 5;
    line.resize(got);
    while (!line.empty() && (line.back() == L' ' || line.back() == L'\0')) line.pop_back();
    std::cout << Narrow(line) << std::flush;
    return 0;
  }
  if (part == "read") {
    HANDLE in = openConsole(L"CONIN$");
    if (in == INVALID_HANDLE_VALUE) return 2;
    std::wstring typed = Widen(kText) + L"\r";
    std::vector<INPUT_RECORD> keys;
    for (wchar_t ch : typed) {
      for (BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = ch == L'\r' ? VK_RETURN : 0;
        r.Event.KeyEvent.uChar.UnicodeChar = ch;
        keys.push_back(r);
      }
    }
    DWORD written = 0;
    if (!WriteConsoleInputW(in, keys.data(), DWORD(keys.size()), &written)) return kNoConsoleOps;
    ConsoleTextReader r(in);
    std::string all, piece;
    while (all.find('\n') == std::string::npos && r.Read(piece)) all += piece;
    std::cout << all << std::flush;
    return 0;
  }
  return 99;
}

[[maybe_unused]] const int kChild = [] {
  auto part = LookupEnv("KELM_CT_CHILD");
  if (!part) return 0;
  std::exit(childMain(*part));
}();

std::string selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  return Narrow(std::wstring_view(buf.data(), n));
}

// Runs this program's part on a new console; its standard output (a pipe),
// or nullopt when the console cannot be driven here.
std::optional<std::string> runOnNewConsole(const std::string& part) {
  auto cmd = Cmd::Command(selfPath());
  std::vector<std::string> env = Environ();
  env.push_back("KELM_CT_CHILD=" + part);
  cmd->Env = std::move(env);
  cmd->SysProcAttr.creation_flags |= kCreateNewConsole;
  cmd->SysProcAttr.hide_window = true;
  // The console host may hold the output pipe a moment after the child.
  cmd->WaitDelay = std::chrono::seconds(5);
  auto out = std::make_shared<BufferWriter>();
  cmd->Stdout = out;
  auto st = cmd->Run();
  if (!st && cmd->ExitCode() == kNoConsoleOps) return std::nullopt;
  EXPECT_TRUE(st) << part << ": " << st.error().Message();
  return out->String();
}

constexpr const char* kNoConsoleReason = "this console cannot place the cursor or take typed input (wine 8 without a display)";

TEST(ConsoleTextTest, WrittenUtf8ShowsWholeOnTheConsoleWhereverItIsCut) {
  auto shown = runOnNewConsole("write");
  if (!shown) GTEST_SKIP() << kNoConsoleReason;
  EXPECT_EQ(*shown, kText);
}

TEST(ConsoleTextTest, TypedTextIsHandedOnAsUtf8) {
  auto read = runOnNewConsole("read");
  if (!read) GTEST_SKIP() << kNoConsoleReason;
  EXPECT_EQ(*read, kText + "\r\n");
}

}  // namespace
}  // namespace console_text_test
}  // namespace kelm::platform
