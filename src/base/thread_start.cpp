#include "base/thread_start.h"

#include <system_error>
#include <utility>

namespace kelm {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("start thread: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return Fail(Errorf("start thread: out of memory"));
  }
}

}  // namespace kelm
