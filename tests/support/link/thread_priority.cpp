/*
 * Requests SCHED_FIFO priority 10 for the calling thread alone and reports a refusal as false.
 */
#include "thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace orv::link {

bool prefer_real_time() {
  sched_param priority{};
  priority.sched_priority = 10;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
}

}  // namespace orv::link
