// The whole round of a self-update on the real program: a copy of kelm is
// replaced from a fake release feed, and the next start of the new build
// removes the copy the update moved aside.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "cli/update/self_update.h"
#include "cli/update/version.h"
#include "support/archive_builder.h"
#include "support/cli_harness.h"
#include "support/fake_server.h"
#include "support/local_checks.h"
#include "support/test_paths.h"

namespace kelm::cmd {
namespace self_update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SelfUpdateBinaryTest, UpdatedProgramCleansUpAtItsNextStart) {
#ifdef _WIN32
  GTEST_SKIP() << "strips the program with the host's /usr/bin/strip; the swap of a running kelm.exe and the clean-up at its next start are tested by self_update_swap";
#else
  char tmpl[] = "/tmp/kelm-selfupdate-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path exe = dir / "kelm";
  // The release is the program without its debug information: a tenth of
  // the size, so packing and serving it stays quick. The installed copy is
  // the program as built.
  const fs::path stripped = dir / "release-build";
  test::CliResult s = test::RunProgram("/usr/bin/strip", {"-o", stripped.string(), KELM_BINARY},
                                       {"PATH=/usr/bin:/bin"}, "", dir.string(), 30s);
  ASSERT_EQ(s.exit_code, 0) << s.spawn_error << s.err;
  fs::copy_file(KELM_BINARY, exe);
  const std::string installed = test::ReadWholeFile(exe.string());
  const std::string release_build = test::ReadWholeFile(stripped.string());
  ASSERT_NE(installed, release_build);
  fs::remove(stripped);
  if (release_build.size() > cli::kMaxExecutableBytes) {
    fs::remove_all(dir);
    // Sanitizer builds of the program are larger than any release may be.
    GTEST_SKIP() << "this build of the program (" << release_build.size()
                 << " bytes stripped) is larger than a release may be";
  }

  const std::string os(cli::hostReleaseOS()), arch(cli::hostReleaseArch());
  const std::string asset = "kelm_" + os + "_" + arch + "." + cli::releaseArchiveExtension(os);
  std::vector<test::ArchiveEntry> entries = {{"kelm-9.9.9/" + cli::releaseExecutableName(os), release_build}};
  const std::string archive = os == "windows" ? test::MakeZip(entries) : test::MakeTarGz(entries, Z_BEST_SPEED);

  test::FakeServer server;
  nlohmann::json rel = {
      {"tag_name", "v9.9.9"},
      {"assets",
       {{{"name", asset}, {"browser_download_url", server.URL() + "/dl/" + asset}},
        {{"name", "checksums.txt"}, {"browser_download_url", server.URL() + "/dl/checksums.txt"}}}}};
  server.Route("GET", "/repos/tevalon/kelm/releases/tags/v9.9.9", test::FakeResponse::Json(200, rel.dump()));
  server.Route("GET", "/dl/" + asset, test::FakeResponse::Text(200, archive));
  server.Route("GET", "/dl/checksums.txt", test::FakeResponse::Text(200, Sha256Hex(archive) + "  " + asset + "\n"));
  ::setenv("KELM_RELEASE_API_BASE_URL", server.URL().c_str(), 1);

  cli::UpdateTarget target{exe.string(), os, arch};
  auto got = cli::updateBinaryFromRelease(WithTimeout(Background(), 60s).first, target, "9.9.9", 30s);
  ::unsetenv("KELM_RELEASE_API_BASE_URL");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "Downloaded " + asset + " and replaced " + exe.string());
  EXPECT_TRUE(test::ReadWholeFile(exe.string()) == release_build) << "the release build is not in place";
  EXPECT_TRUE(test::ReadWholeFile((dir / "kelm.old").string()) == installed) << "the previous build was not kept aside";

  test::CliHarness h(exe.string());
  test::CliResult r = h.Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "kelm " + cli::VersionText() + "\n");
  EXPECT_FALSE(fs::exists(dir / "kelm.old"));
  EXPECT_TRUE(fs::exists(exe));

  std::error_code ec;
  fs::remove_all(dir, ec);
#endif
}

}  // namespace
}  // namespace self_update_test
}  // namespace kelm::cmd
