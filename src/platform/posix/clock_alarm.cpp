#include "platform/clock_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kelm::platform {

namespace {

class timerfdAlarm final : public ClockAlarm {
 public:
  explicit timerfdAlarm(int fd) : fd_(fd) {}
  ~timerfdAlarm() override { ::close(fd_); }

  void ArmAt(std::chrono::steady_clock::time_point t) override {
    // steady_clock is CLOCK_MONOTONIC. A zero it_value would disarm: a
    // time at or before the origin is already due.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 1) ns = 1;
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    (void)::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &due, nullptr);
  }

  void Disarm() override {
    itimerspec off{};
    (void)::timerfd_settime(fd_, 0, &off, nullptr);
  }

  void Wait() override {
    std::uint64_t expirations;
    // EINTR and a re-arming that cleared the expiry both end as an early
    // return, which the caller allows for.
    (void)::read(fd_, &expirations, sizeof expirations);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ClockAlarm>> NewClockAlarm() {
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return Fail(Errorf("timerfd_create: {}", std::strerror(errno)));
  return std::unique_ptr<ClockAlarm>(std::make_unique<timerfdAlarm>(fd));
}

}  // namespace kelm::platform
