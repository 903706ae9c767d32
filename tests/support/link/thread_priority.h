// Timing threads of the link and of its probes ask for real-time scheduling
// (SCHED_FIFO, a low priority), so that a machine busy with builds does not
// hold them back by tens of milliseconds. They do little work each time they
// wake, and the kernel's real-time throttling still bounds them.
#pragma once

namespace orv::link {

// For the calling thread; false (and nothing changed) when not allowed.
bool prefer_real_time();

}  // namespace orv::link
