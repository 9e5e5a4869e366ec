// A process out of descriptors (a local program holding every connection it
// may open, say) must see its network calls fail, not throw: an exception
// from a daemon worker's thread would end the daemon. A fresh io_context
// sets up its reactor with the first socket or timer it gets, and that needs
// descriptors of its own.

#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "net/ip.h"
#include "net/websocket_client.h"
#include "support/local_checks.h"

namespace kelm::net {
namespace descriptor_exhaustion_test {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
TEST(DescriptorExhaustionDeathTest, ServersLookupsAndWebsocketsFailWithAnError) {
  if (test::kSanitizerNeedsDescriptors) {
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its own checks";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int port = test::DeadLoopbackPort();
  ASSERT_GT(port, 0);
  // Run in a child: the limit and the descriptors it holds die with it.
  EXPECT_EXIT(
      {
        auto full = test::ScopedOpenFilesLimit::Exhausted();
        if (!full->ok()) std::_Exit(10);
        int failed = 0;
        {
          HttpServer server;
          auto st = server.Listen();
          if (!st) {
            ++failed;
            std::cerr << st.error().Message() << "\n";
          }
        }
        {
          auto ips = LookupIP(Background(), "localhost", 5s);
          if (!ips) {
            ++failed;
            std::cerr << ips.error().Message() << "\n";
          }
        }
        {
          WebsocketOptions o;
          o.handshake_timeout = 5s;
          auto ws = WebsocketConn::Dial(Background(), "ws://127.0.0.1:" + std::to_string(port) + "/", o);
          if (!ws) {
            ++failed;
            std::cerr << ws.error().Message() << "\n";
          }
        }
        std::cerr.flush();
        std::_Exit(failed == 3 ? 0 : 20 + failed);
      },
      ::testing::ExitedWithCode(0), "listen tcp 127\\.0\\.0\\.1:0: socket: too many open files");
}

// Once descriptors are free again, the same calls work: the failures above
// came from the limit.
TEST(DescriptorExhaustionTest, TheSameCallsWorkWithDescriptorsToSpare) {
  HttpServer server;
  ASSERT_TRUE(server.Listen());
  auto ips = LookupIP(Background(), "localhost", 5s);
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_FALSE(ips->empty());
}
#endif

}  // namespace
}  // namespace descriptor_exhaustion_test
}  // namespace kelm::net
