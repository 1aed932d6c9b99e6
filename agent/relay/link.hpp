// The relay link's state for one agent process: the process object it works
// for, the dialer (delays and TLS context), the threads it starts, the control
// connection's published send operation, what a network change does to it,
// the browser gate, the session admission and the guard that judges what the
// sessions ask of the browser. The run loop makes one for the life of the
// process; a test makes its own.
//
// Threads: process, threads, control and recheck are used from any thread
// (recheck as its header says); dialer, browser, admission and guard only on
// the network thread. Tasks that run on after their caller has returned
// (sessions, a browser launch, the heartbeat, a check) hold the link while
// they run, and the link's end waits for them, so it never ends under a task.
// It must itself end before the process object does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/guard/command_guard.hpp"
#include "agent/process.hpp"
#include "agent/relay/browser_gate.hpp"
#include "agent/relay/control.hpp"
#include "agent/relay/recheck.hpp"
#include "agent/relay/session.hpp"
#include "agent/relay/threads.hpp"
#include "agent/relay/ws.hpp"

namespace tvx::relay {

class Link {
 public:
  explicit Link(AgentProcess& p)
      : process(p), dialer(p.timings), recheck(p.timings), guard(guard::AssistantFolder(p.settings.assistantDir)) {}
  ~Link();  // waits until every hold is released
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  AgentProcess& process;
  Dialer dialer;
  net::ThreadStarter threads;
  ControlSlot control;
  Recheck recheck;
  BrowserGate browser;
  Admission admission;
  guard::CommandGuard guard;

  // Taken by a task that outlives its caller, released when it ends.
  using Hold = std::shared_ptr<void>;
  Hold hold();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  int holds_ = 0;
};

}  // namespace tvx::relay
