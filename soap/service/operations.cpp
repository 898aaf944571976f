// The service's operations, one method each: lists, statuses and
// parameters, run control and monitoring, answered from the live objects
// through the index's pins, tokens and gate.
#include "worker.h"

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>

#include "objectIndex.h"
#include "wire/wireConversions.h"

#include <cstring>

using Quarn::DAQmanager;
using Quarn::DAQObject;
using Quarn::Module;
using Quarn::Parameter;
using Quarn::RunManager;
using Quarn::RunState;
using Quarn::detail::PlainLock;
using quarn_wire::SetResult;

namespace quarn_service {

namespace {

// In a run, or on the way in or out of one.
bool in_run(RunState::StatusType s) {
  return s == RunState::Starting || s == RunState::Running || s == RunState::Paused || s == RunState::Stopping;
}

}  // namespace

template <class Op>
bool Worker::apart(RunManager* rm, Op op) {
  DAQmanager::theDAQmanager()->runApart(rm, op);
  return true;
}

template <class Op>
int Worker::command(const std::string& daqid, int& result, Op op) {
  SharedGate gate;
  if (int rc = admit(true)) return rc;
  Pinned<RunManager> rm(daqid);
  if (!rm) return notRunManager(daqid);
  std::string why;
  {
    Token token(rm.get());
    if (!op(rm.get(), why)) return fault(why);
  }
  result = 1;
  return SOAP_OK;
}

int Worker::getModuleList(int, ns1__getModuleListResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  r.idlist = ids(Index::get().moduleIds());
  return SOAP_OK;
}

int Worker::getRunManagerList(int, ns1__getRunManagerListResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  r.idlist = ids(Index::get().runManagerIds());
  return SOAP_OK;
}

int Worker::getRunManagerModules(const std::string& daqid, ns1__getRunManagerModulesResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Pinned<RunManager> rm(daqid);
  if (!rm) return notRunManager(daqid);
  r.idlist = soap_new_ns1__DAQidList(this);
  for (Observer* o : (*rm.get())()->Observers())
    if (Module* m = dynamic_cast<Module*>(o)) r.idlist->item.push_back(m->get_id().str());
  return SOAP_OK;
}

int Worker::getParameterNames(const std::string& daqid, ns1__getParameterNamesResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Target t(daqid);
  if (!t.object()) return unknown(daqid);
  r.idlist = soap_new_ns1__DAQidList(this);
  for (const auto& kv : *t.object()) r.idlist->item.push_back(kv.first);
  return SOAP_OK;
}

int Worker::getStatus(const std::string& daqid, ns1__getStatusResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Target t(daqid);
  if (!t.object()) return unknown(daqid);
  r.status = quarn_wire::status_of(this, *t.object());
  return SOAP_OK;
}

int Worker::getParameter(ns1__ParameterID* id, ns1__getParameterResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  if (!id) return fault("the request names no parameter");
  Target t(id->daqid);
  if (!t.object()) return unknown(id->daqid);
  Parameter* p = t.object()->get_par(id->name.c_str());
  if (!p) return fault(quote(id->daqid) + " has no parameter " + quote(id->name));
  r.param = quarn_wire::wire_parameter(this, id->daqid, p);
  if (!r.param)
    return fault("parameter " + quote(id->name) + " of " + quote(id->daqid) +
                 " has a value type the wire does not carry");
  return SOAP_OK;
}

int Worker::setParameter(ns1__Parameter* param, int& result) {
  SharedGate gate;
  if (int rc = admit(true)) return rc;
  if (!param || !param->value || !param->value->values) return fault("the request carries no parameter value");
  Target t(param->daqid);
  DAQObject* obj = t.object();
  if (!obj) return unknown(param->daqid);
  const std::string& name = param->value->name;
  Parameter* p = obj->get_par(name.c_str());
  if (!p) return fault(quote(param->daqid) + " has no parameter " + quote(name));
  Token token(obj);
  // A running object's hooks read their parameters in the loop's thread.
  RunState::StatusType st = obj->get_status().get_status();
  if (in_run(st))
    return fault("cannot change " + quote(name) + " while " + quote(param->daqid) + " is " + RunState::status_str(st));
  const std::vector<xsd__anyType*>& vals = param->value->values->item;
  std::string why;
  const SetResult done = quarn_wire::set_parameter(p, vals, why);
  if (done == SetResult::other)
    return fault("parameter " + quote(name) + " of " + quote(param->daqid) +
                 " has a value type the wire does not carry");
  if (done == SetResult::refused)
    return fault("type mismatch: parameter " + quote(name) + " of " + quote(param->daqid) + " " + why);
  result = 1;
  return SOAP_OK;
}

int Worker::sendUpdate(int, ns1__sendUpdateResponse& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  r.update = soap_new_ns1__Update(this);
  r.update->states = soap_new_ns1__StatusList(this);
  r.update->params = soap_new_ns1__ParameterList(this);
  for (const std::string& id : Index::get().runManagerIds()) {
    Pinned<RunManager> rm(id);
    if (rm) add(r.update, rm.get());
  }
  for (const std::string& id : Index::get().moduleIds()) {
    Pinned<Module> m(id);
    if (m) add(r.update, m.get());
  }
  return SOAP_OK;
}

int Worker::activateRunManager(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string&) {
    rm->Activate();
    return true;
  });
}

int Worker::StartRunManager(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    if (in_run(st)) return refuse(why, rm, st, "start");
    DAQmanager::theDAQmanager()->startRunManager(rm);
    return true;
  });
}

int Worker::StopRunManager(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    // Activated and not in a run: the stop undoes the activation.
    if (!in_run(st) && rm->isActive()) {
      rm->deActivate();
      rm->get_status().set_status(RunState::Ready);
      return true;
    }
    if (!in_run(st) || st == RunState::Stopping) return refuse(why, rm, st, "stop");
    DAQmanager::theDAQmanager()->stopRunManager(rm);
    return true;
  });
}

int Worker::GetReady(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    if (in_run(st)) return refuse(why, rm, st, "get ready");
    return apart(rm, [rm] { rm->GetReady(); });
  });
}

int Worker::Pause(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    if (st != RunState::Running) return refuse(why, rm, st, "pause");
    return apart(rm, [rm] { rm->Pause(); });
  });
}

int Worker::Continue(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    if (st != RunState::Paused) return refuse(why, rm, st, "continue");
    return apart(rm, [rm] { rm->Continue(); });
  });
}

int Worker::Reset(const std::string& daqid, int& result) {
  return command(daqid, result, [](RunManager* rm, std::string& why) {
    RunState::StatusType st = rm->get_status().get_status();
    if (in_run(st)) return refuse(why, rm, st, "reset");
    return apart(rm, [rm] { rm->Reset(); });
  });
}

int Worker::setMaxEvents(ns1__MaxEvents* m, int& result) {
  if (int rc = admit(true)) return rc;
  if (!m) return fault("the request names no run manager");
  if (m->nevts < 0) return fault("bad input: the number of events " + std::to_string(m->nevts) + " is negative");
  const int n = m->nevts;
  return command(m->daqid, result, [n](RunManager* rm, std::string&) {
    rm->set_max_events(static_cast<unsigned>(n));
    return true;
  });
}

int Worker::getMonitorData(const std::string& daqid, xsd__base64Binary& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Target t(daqid);
  if (!t.object()) return unknown(daqid);
  r.soap_default(this);
  PlainLock hold(Index::get().monitor);
  int size = 0;
  char* data = nullptr;
  if (t.object()->get_monitor_data(size, &data) && data && size > 0) {
    r.__ptr = static_cast<unsigned char*>(soap_malloc(this, static_cast<size_t>(size)));
    if (!r.__ptr) return fault("out of memory for the monitoring data");
    std::memcpy(r.__ptr, data, static_cast<size_t>(size));
    r.__size = size;
  }
  return SOAP_OK;
}

int Worker::resetMonitorData(const std::string& daqid, int& result) {
  SharedGate gate;
  if (int rc = admit(true)) return rc;
  Target t(daqid);
  if (!t.object()) return unknown(daqid);
  PlainLock hold(Index::get().monitor);
  t.object()->reset_monitor_data();
  result = 1;
  return SOAP_OK;
}

int Worker::stopServer(int, int& result) {
  SharedGate gate;
  if (int rc = admit(true)) return rc;
  stopAsked = true;
  result = 1;
  return SOAP_OK;
}

int Worker::notRunManager(const std::string& id) {
  Pinned<Module> m(id);
  if (m) return fault(quote(id) + " is not a run manager");
  return fault("no run manager " + quote(id));
}

bool Worker::refuse(std::string& why, RunManager* rm, RunState::StatusType st, const char* what) {
  why = std::string("cannot ") + what + " " + quote(rm->get_id().str()) + ": it is " + RunState::status_str(st);
  return false;
}

void Worker::add(ns1__Update* u, DAQObject* obj) {
  u->states->item.push_back(quarn_wire::status_of(this, *obj));
  const std::string owner = obj->get_id().str();
  for (const auto& kv : *obj)
    if (ns1__Parameter* p = quarn_wire::wire_parameter(this, owner, kv.second)) u->params->item.push_back(p);
}

ns1__DAQidList* Worker::ids(std::vector<std::string> v) {
  ns1__DAQidList* l = soap_new_ns1__DAQidList(this);
  l->item = std::move(v);
  return l;
}

int Worker::admit(bool isCommand) {
  if (!_s.credentials()) return SOAP_OK;
  // The poller has turned away every request without a credential.
  if (job.role == Role::none) {
    authrealm = "quarn";
    return 401;
  }
  if (isCommand && job.role != Role::op) return fault("access refused: the observer credential may not send commands");
  return SOAP_OK;
}

}  // namespace quarn_service
