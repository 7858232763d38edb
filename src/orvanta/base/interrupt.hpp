#pragma once

namespace orvanta {

// A wait that lasts as long as another program wants (for a lock it holds) asks between its polls
// whether the caller gave up. The host's front sets the check for the thread that runs an engine call
// (with the interpreter lock released); it throws the host's own interruption (Ctrl-C in Python), and
// the wait leaves holding nothing. Without a check the wait goes on.
using InterruptCheck = void (*)();
inline thread_local InterruptCheck interrupt_check = nullptr;

inline void check_interrupt() {
    if (interrupt_check) interrupt_check();
}

}  // namespace orvanta
