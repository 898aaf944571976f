// Statuses between the wire and the core, both ways.
#include "wireConversions.h"

#include <quarn/DAQObject.h>

using Quarn::RunState;

namespace quarn_wire {

// The argument is a plain int, so a number outside the enumeration can arrive; it falls to the
// default and reads as NotDefined. RunState::Stopped is not among the results, because wire_status
// sends it as Ready.
RunState::StatusType core_status(int wire) {
  switch (wire) {
    case ns1__StatusType__NotReady: return RunState::NotReady;
    case ns1__StatusType__GettingReady: return RunState::GettingReady;
    case ns1__StatusType__Ready: return RunState::Ready;
    case ns1__StatusType__Starting: return RunState::Starting;
    case ns1__StatusType__Paused: return RunState::Paused;
    case ns1__StatusType__Running: return RunState::Running;
    case ns1__StatusType__Stopping: return RunState::Stopping;
    case ns1__StatusType__TimeOut: return RunState::TimeOut;
    default: return RunState::NotDefined;
  }
}

ns1__StatusType wire_status(RunState::StatusType s) {
  switch (s) {
    case RunState::NotReady: return ns1__StatusType__NotReady;
    case RunState::GettingReady: return ns1__StatusType__GettingReady;
    case RunState::Ready: return ns1__StatusType__Ready;
    case RunState::Starting: return ns1__StatusType__Starting;
    case RunState::Paused: return ns1__StatusType__Paused;
    case RunState::Running: return ns1__StatusType__Running;
    case RunState::Stopping: return ns1__StatusType__Stopping;
    // Stopped shares the wire's Ready, so this step cannot be undone: core_status reads it back as
    // RunState::Ready.
    case RunState::Stopped: return ns1__StatusType__Ready;
    case RunState::TimeOut: return ns1__StatusType__TimeOut;
    default: return ns1__StatusType__NotDefined;
  }
}

// A number that core_status does not list gets the name of NotDefined.
const std::string& status_name(int wire) { return RunState::status_str(core_status(wire)); }

// The record is allocated in the soap context s, which owns it: it lives until that context's
// objects are destroyed, and the caller must not delete it.
ns1__Status* status_of(soap* s, Quarn::DAQObject& obj) {
  RunState& rs = obj.get_status();
  ns1__Status* st = soap_new_ns1__Status(s);
  st->daqid = obj.get_id().str();
  st->name = rs.get_name();
  st->state = wire_status(rs.get_status());
  st->nexpected = static_cast<int>(rs.n_expected());
  st->ntrigger = rs.n_trigger();
  st->nwritten = static_cast<int>(rs.n_written());
  st->eff = rs.eff();
  st->rate = rs.rate(true);
  st->throughput = rs.get_throughput();
  st->time = rs.time();
  return st;
}

}  // namespace quarn_wire
