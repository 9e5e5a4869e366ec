/*
 * Probes the machine and the running process, and holds conditions such as a lowered limit for an
 * object's lifetime. Port probes use a local io_context and socket, which close before the caller
 * gets the answer. The two limit classes save the soft rlimit, set a new one and restore it in the
 * destructor. These limits belong to the whole process, so overlapping objects of one class must
 * be destroyed in reverse order of creation.
 */
#include "support/local_checks.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kelm::test {
namespace {

namespace asio = boost::asio;

asio::ip::tcp::endpoint loopback(int port) {
  return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)};
}

}  // namespace

// When pid is this process, the count includes the descriptor the iterator holds on the directory
// itself. An error midway gives -1, not a partial count.
int OpenDescriptors(long pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}

std::string ReadWholeFile(const std::string& path) {
  // Through the platform layer: a UTF-8 path given to the C++ streams is
  // read in the ANSI code page on Windows.
  auto text = platform::ReadFile(path, size_t(1) << 30);
  return text ? std::move(*text) : std::string();
}

std::string TestProgramPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return platform::Narrow(std::wstring_view(buf, n));
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
#endif
}

std::string NoGitReason() {
  if (platform::LookPath("git")) return {};
#ifdef _WIN32
  return "no git.exe in the wine prefix (git is not on PATH)";
#else
  return "git is not on PATH";
#endif
}

// Binds without listening, and the acceptor closes on return, so the answer is a snapshot: another
// process can take the port before the caller does.
bool LoopbackPortFree(int port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return false;
#ifndef _WIN32
  // A port whose last connection lingers in TIME_WAIT is free for a server.
  // Not on Windows: there the option lets a bind take a port that another
  // socket is listening on, and TIME_WAIT never blocks a listener anyway.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(loopback(port), ec);
  return !ec;
}

bool LoopbackPortAccepts(int port) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(loopback(port), ec);
  return !ec;
}

// Port 0 makes the system pick a free port, which local_endpoint reads back. A failed open makes
// bind fail too, so the last error covers both and the result is 0.
int DeadLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.bind(loopback(0), ec);
  return ec ? 0 : acceptor.local_endpoint(ec).port();
}

struct SilentLoopbackListener::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
};

SilentLoopbackListener::SilentLoopbackListener() : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->acceptor.open(asio::ip::tcp::v4(), ec);
  impl_->acceptor.bind(loopback(0), ec);
  // Clients can connect with no accept call, since the kernel completes handshakes into the
  // backlog. port_ stays 0 when listen fails.
  impl_->acceptor.listen(16, ec);
  if (!ec) port_ = impl_->acceptor.local_endpoint(ec).port();
}

SilentLoopbackListener::~SilentLoopbackListener() = default;

ScopedOpenFilesLimit::ScopedOpenFilesLimit(long limit) {
#ifndef _WIN32
  rlimit now{};
  if (limit < 0 || ::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  if (now.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(limit) > now.rlim_max) return;
  saved_ = now.rlim_cur;
  rlimit want = now;
  want.rlim_cur = static_cast<rlim_t>(limit);
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return;
  changed_ = true;
  ok_ = true;
#else
  (void)limit;
#endif
}

std::unique_ptr<ScopedOpenFilesLimit> ScopedOpenFilesLimit::Exhausted() {
#ifndef _WIN32
  // A new descriptor always takes the lowest free number.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) return std::make_unique<ScopedOpenFilesLimit>(-1);
  ::close(lowest);
  // With 0 to 6 open, the probe gets 7; a soft limit of 7 allows only numbers below 7, which are
  // all taken.
  return std::make_unique<ScopedOpenFilesLimit>(lowest);
#else
  return std::make_unique<ScopedOpenFilesLimit>(-1);
#endif
}

ScopedOpenFilesLimit::~ScopedOpenFilesLimit() {
#ifndef _WIN32
  if (!changed_) return;
  // Read again so that the current hard limit is kept and just the soft one changes.
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  now.rlim_cur = static_cast<rlim_t>(saved_);
  (void)::setrlimit(RLIMIT_NOFILE, &now);
#endif
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
#ifndef _WIN32
  rlimit now{};
  if (::getrlimit(RLIMIT_FSIZE, &now) != 0) return;
  if (now.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(bytes) > now.rlim_max) return;
  saved_ = now.rlim_cur;
  // Ignored before the limit drops, because SIGXFSZ by default ends the process.
  savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit want = now;
  want.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &want) != 0) {
    ::signal(SIGXFSZ, savedHandler_);
    return;
  }
  ok_ = true;
#else
  (void)bytes;
#endif
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
#ifndef _WIN32
  if (!ok_) return;
  rlimit now{};
  // The limit goes back before the handler, so this object's limit cannot raise the signal once it
  // is active again.
  if (::getrlimit(RLIMIT_FSIZE, &now) == 0) {
    now.rlim_cur = static_cast<rlim_t>(saved_);
    (void)::setrlimit(RLIMIT_FSIZE, &now);
  }
  ::signal(SIGXFSZ, savedHandler_);
#endif
}

}  // namespace kelm::test
