#include "support/port_claim.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kelm::test {

namespace asio = boost::asio;

struct LoopbackPortClaim::Impl {
  asio::io_context io;
  asio::ip::udp::socket socket{io};
  bool held = false;
};

LoopbackPortClaim::LoopbackPortClaim(int port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->socket.open(asio::ip::udp::v4(), ec);
  if (ec) return;
  // No SO_REUSEADDR: with it, a second bind of the port would succeed.
  impl_->socket.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  impl_->held = !ec;
}

LoopbackPortClaim::~LoopbackPortClaim() = default;

bool LoopbackPortClaim::held() const { return impl_->held; }

}  // namespace kelm::test
