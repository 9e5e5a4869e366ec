// The Windows-only rules that code applies through TargetOS::Windows on any
// host (drive letters and UNC paths, reserved device names, ";" between list
// entries, environment names without letter case), each as one table. On
// Linux the simulated rules are checked against the table; in the Windows
// build (run under wine) the same rows also go through the system's own
// calls, so the simulation and the system are shown to agree.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/target_os.h"
#include "platform/test_util.h"
#include "platform/win_path.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"

extern "C" {
// ntdll's own classification of a DOS path and its device-name test, the
// rules every Win32 path call applies before it reaches the file system.
ULONG NTAPI RtlDetermineDosPathNameType_U(PCWSTR path);
ULONG NTAPI RtlIsDosDeviceName_U(PCWSTR path);
}
#endif

namespace kelm::platform {
namespace target_os_rules_test {
namespace {

TEST(WindowsRules, DriveLettersAndUncPathsAsTheSystemClassifiesThem) {
  struct Case {
    std::string_view path;
    bool abs;
    std::string_view volume;
  };
  const Case cases[] = {
      {"C:\\work\\x", true, "C:"},
      {"c:/work", true, "c:"},
      {"C:work", false, "C:"},           // relative to drive C's own directory
      {"C:", false, "C:"},
      {"\\work", false, ""},             // rooted on the current drive only
      {"/work", false, ""},
      {"\\\\host\\share\\x", true, "\\\\host\\share"},
      {"//host/share/x", true, "\\\\host\\share"},
      {"\\\\?\\C:\\x", true, "\\\\?\\C:"},
      {"\\\\.\\pipe\\name", true, "\\\\.\\pipe"},
      {"work\\x", false, ""},
      {"", false, ""},
  };
  const PathRules& win = PathRulesFor(TargetOS::Windows);
  for (const Case& c : cases) {
    EXPECT_EQ(win.IsAbs(c.path), c.abs) << c.path;
    EXPECT_EQ(win.VolumeName(c.path), c.volume) << c.path;
#ifdef _WIN32
    if (c.path.empty()) continue;
    // 1 UNC, 2 drive-absolute, 6 local device, 7 root local device are the
    // absolute kinds; 3 drive-relative, 4 rooted, 5 relative are not.
    ULONG kind = RtlDetermineDosPathNameType_U(Widen(c.path).c_str());
    bool sysAbs = kind == 1 || kind == 2 || kind == 6 || kind == 7;
    EXPECT_EQ(sysAbs, c.abs) << c.path << " system kind " << kind;
#endif
  }
#ifdef _WIN32
  // Cleaning an absolute path lexically gives the system's full path.
  for (std::string_view p : {"C:\\a\\.\\b\\..\\c", "C:/a//b/", "\\\\host\\share\\a\\..\\b"}) {
    std::wstring w = Widen(p);
    wchar_t full[1024];
    DWORD n = GetFullPathNameW(w.c_str(), 1024, full, nullptr);
    ASSERT_GT(n, 0u) << p;
    std::string sys = Narrow(std::wstring_view(full, n));
    while (sys.size() > 3 && sys.back() == '\\') sys.pop_back();
    EXPECT_EQ(win.Clean(p), sys) << p;
  }
#endif
}

TEST(WindowsRules, ReservedDeviceNamesAsTheSystemNamesThem) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  const Case cases[] = {
      {"NUL", true},     {"nul", true},      {"Con", true},    {"PRN", true},   {"aux", true},
      {"COM1", true},    {"lpt9", true},     {"NUL.txt", true}, {"nul .log", true},
      {"NULL", false},   {"CONSOLE", false}, {"COM", false},   {"COM10", false}, {"LPT0x", false},
      {"xNUL", false},   {"file.txt", false}, {"con-fig", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinPath::IsReservedName(c.name), c.reserved) << c.name;
    // A reserved element anywhere keeps a path from being local.
    EXPECT_EQ(PathRulesFor(TargetOS::Windows).IsLocal("dir\\" + std::string(c.name) + "\\x"), !c.reserved) << c.name;
#ifdef _WIN32
    // Nonzero (offset and length of the device name) for a device.
    bool sys = RtlIsDosDeviceName_U(Widen("C:\\dir\\" + std::string(c.name)).c_str()) != 0;
    EXPECT_EQ(sys, c.reserved) << c.name;
#endif
  }
}

TEST(WindowsRules, ListSeparatorJoinsASearchPathTheSystemWalks) {
  EXPECT_EQ(PathListSeparator(TargetOS::Windows), ';');
  EXPECT_EQ(PathListSeparator(TargetOS::Posix), ':');
  testing::ScratchDir scratch("kelm-listsep-");
  ASSERT_TRUE(scratch.ok());
  std::filesystem::create_directories(scratch.path() / "first");
  std::filesystem::create_directories(scratch.path() / "second");
#ifdef _WIN32
  const char* file = "tool.exe";
#else
  const char* file = "tool";
#endif
  std::ofstream(scratch.path() / "second" / file) << "x";
  const std::string list = (scratch.path() / "first").string() + PathListSeparator(HostTargetOS()) +
                           (scratch.path() / "second").string();
#ifdef _WIN32
  // The system's own search walks the entries split at the separator.
  wchar_t found[1024];
  DWORD n = SearchPathW(Widen(list).c_str(), L"tool", L".exe", 1024, found, nullptr);
  ASSERT_GT(n, 0u) << list;
  // The system answers with its own separators.
  const std::string sysFound = Narrow(std::wstring_view(found, n));
  const std::string want = WinPath::Clean((scratch.path() / "second" / "tool.exe").string());
  EXPECT_TRUE(WinPath::EqualFold(WinPath::Clean(sysFound), want)) << sysFound << " vs " << want;
#endif
  // So does the program's lookup, whose list the host's separator splits.
  std::filesystem::permissions(scratch.path() / "second" / file, std::filesystem::perms::owner_all);
  auto look = LookPath("tool", &list);
  ASSERT_TRUE(look.has_value()) << look.error().Message();
  EXPECT_NE(look->find("second"), std::string::npos) << *look;
}

TEST(WindowsRules, EnvironmentNamesIgnoreLetterCaseOnlyOnWindows) {
  EXPECT_TRUE(EnvNamesIgnoreCase(TargetOS::Windows));
  EXPECT_FALSE(EnvNamesIgnoreCase(TargetOS::Posix));
  // The system agrees with the host's rule: a variable set under one
  // spelling is found under another exactly when names ignore case, by the
  // C runtime and in the environment children inherit alike.
  ASSERT_TRUE(SetEnv("Kelm_Rules_Probe", "v").has_value());
  bool found = std::getenv("KELM_RULES_PROBE") != nullptr;
  auto inEnviron = [](std::string_view entry) {
    for (const auto& e : Environ()) {
      if (EnvNamesIgnoreCase(HostTargetOS()) ? WinPath::EqualFold(e, entry) : e == entry) return true;
    }
    return false;
  };
  EXPECT_EQ(inEnviron("KELM_RULES_PROBE=v"), EnvNamesIgnoreCase(HostTargetOS()));
  // An empty value is a value for children; removal removes it everywhere.
  ASSERT_TRUE(SetEnv("Kelm_Rules_Probe", "").has_value());
  EXPECT_TRUE(inEnviron("Kelm_Rules_Probe="));
  ASSERT_TRUE(UnsetEnv("kelm_rules_probe").has_value());
  EXPECT_EQ(inEnviron("Kelm_Rules_Probe="), !EnvNamesIgnoreCase(HostTargetOS()));
  ASSERT_TRUE(UnsetEnv("Kelm_Rules_Probe").has_value());
  EXPECT_FALSE(inEnviron("Kelm_Rules_Probe="));
  EXPECT_EQ(std::getenv("Kelm_Rules_Probe"), nullptr);
  EXPECT_FALSE(SetEnv("A=B", "v").has_value());
  EXPECT_FALSE(SetEnv("", "v").has_value());
  EXPECT_EQ(found, EnvNamesIgnoreCase(HostTargetOS()));
}

}  // namespace
}  // namespace target_os_rules_test
}  // namespace kelm::platform
