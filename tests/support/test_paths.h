#pragma once
// Where the tests find the program under test and their fixture files.
//
// The paths are absolute and differ per checkout, so they live in one
// generated source file of the build tree instead of compile definitions:
// a definition on the command line would make every test object's cache
// key depend on the checkout's location, and a fresh clone would rebuild
// every test from scratch.

namespace kelm::test {

// The kelm executable the tests run (under wine, its Z: path).
const char* KelmBinaryPath();
// tests/fixtures of the source tree (under wine, its Z: path).
const char* FixturesDirPath();
// The stand-in browser opener of the sign-in tests (under wine, its Z: path).
const char* FakeBrowserPath();

}  // namespace kelm::test

#define KELM_BINARY ::kelm::test::KelmBinaryPath()
#define KELM_FIXTURES_DIR ::kelm::test::FixturesDirPath()
#define KELM_FAKE_BROWSER ::kelm::test::FakeBrowserPath()
