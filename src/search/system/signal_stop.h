#pragma once

#include <functional>
#include <memory>

namespace trawler {

// Turns the signals that ask a process to stop (SIGINT, SIGTERM, SIGHUP and
// SIGPIPE; on Windows Ctrl-C and Ctrl-Break) into one call of onStop, so that
// a run can end with whole lines written instead of dying inside a write. On
// Linux the signals are blocked in the constructing thread, and so in every
// thread started after it, and taken by sigwait on a thread of its own: no
// system call anywhere is interrupted by them. Construct it before any other
// thread starts. After the first signal they take their default action again,
// so a second one ends the process at once. A signal the process was started
// ignoring (nohup, a background job) is left ignored. Destroying it drops the
// stop signals still pending, which came after the run, and restores the mask.
class SignalStop {
  public:
    // onStop is called once, with the signal's number, from another thread.
    explicit SignalStop(std::function<void(int)> onStop);
    ~SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

    // The signal that asked for the stop, 0 while none has.
    int signal() const;

    // The run is complete (its count line is out): from now on a stop
    // signal is taken and dropped, onStop is not called, and once this is
    // destroyed the signals stay blocked in the constructing thread, so that
    // what remains (closing the results, saving the index, leaving the
    // process) is never cut short by one.
    void hold();

    // The status of a process ended by the signal: 128 + its number.
    static constexpr int exitStatus(int signal) { return 128 + signal; }
    // A broken pipe, on every system: the status SIGPIPE gives.
    static constexpr int kBrokenPipeStatus = 128 + 13;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace trawler
