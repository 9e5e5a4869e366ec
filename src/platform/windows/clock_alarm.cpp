#include "platform/clock_alarm.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace kelm::platform {

namespace {

class waitableTimerAlarm final : public ClockAlarm {
 public:
  explicit waitableTimerAlarm(HANDLE h) : h_(h) {}
  ~waitableTimerAlarm() override { ::CloseHandle(h_); }

  void ArmAt(std::chrono::steady_clock::time_point t) override {
    // A negative due time is relative, in 100 ns units; at least one unit,
    // as zero would not count as relative.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::steady_clock::now()).count();
    LARGE_INTEGER due;
    due.QuadPart = -std::max<std::int64_t>(left / 100, 1);
    // Setting an active timer moves it; a thread already waiting on it
    // waits for the new time.
    (void)::SetWaitableTimer(h_, &due, 0, nullptr, nullptr, FALSE);
  }

  void Disarm() override { (void)::CancelWaitableTimer(h_); }

  void Wait() override { (void)::WaitForSingleObject(h_, INFINITE); }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<ClockAlarm>> NewClockAlarm() {
  // A synchronization timer: a satisfied wait resets it.
  HANDLE h = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  if (!h) return Fail(Errorf("CreateWaitableTimerExW: error {}", ::GetLastError()));
  return std::unique_ptr<ClockAlarm>(std::make_unique<waitableTimerAlarm>(h));
}

}  // namespace kelm::platform
