// The service's operations, one method each: lists, statuses and
// parameters, run control and monitoring, answered from the live objects
// through the index's pins, tokens and gate.
#include "worker.h"

#include <quarn/DAQmanager.h>
#include <quarn/Module.h>

#include "control.h"
#include "objectIndex.h"
#include "wire/wireConversions.h"

#include <cstring>

using Quarn::DAQmanager;
using Quarn::DAQObject;
using Quarn::Module;
using Quarn::Parameter;
using Quarn::RunManager;
using Quarn::detail::PlainLock;

namespace quarn_service {

// The run-control operations below come here and differ only in c. A refusal from admit returns at
// once; otherwise the Outcome of run_command decides between a fault carrying its text and result
// 1. No gate is taken here, unlike in the reads.
int Worker::command(const std::string& daqid, int& result, Command c) {
  if (int rc = admit(true)) return rc;
  const Outcome done = run_command(c, daqid, job.user);
  if (!done.ok()) return fault(done.text);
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
  // Declared before the pin, the gate is released after it, since locals are destroyed in reverse
  // order. The other operations that look up an object here keep this order.
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Pinned<RunManager> rm(daqid);
  if (!rm) return notRunManager(daqid);
  r.idlist = soap_new_ns1__DAQidList(this);
  // Observers need not be modules: the cast yields null for another kind and the entry is left
  // out. With no module among them the answer is an empty list, not a fault.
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
  // Null means that the parameter exists but its value has no wire form. Asked for by name, that
  // is a fault; add, which fills the whole update, leaves such a parameter out instead.
  if (!r.param)
    return fault("parameter " + quote(id->name) + " of " + quote(id->daqid) +
                 " has a value type the wire does not carry");
  return SOAP_OK;
}

int Worker::setParameter(ns1__Parameter* param, int& result) {
  if (int rc = admit(true)) return rc;
  // Each level is a pointer that may be null, tested from the outside in so that none is followed
  // unchecked. An empty item list passes and is left to set_parameter.
  if (!param || !param->value || !param->value->values) return fault("the request carries no parameter value");
  const std::vector<xsd__anyType*>& vals = param->value->values->item;
  const Outcome done = change_parameter(param->daqid, param->value->name, [&vals](Parameter* p, std::string& why) {
    return quarn_wire::set_parameter(p, vals, why);
  });
  if (!done.ok()) return fault(done.text);
  result = 1;
  return SOAP_OK;
}

// Run managers come first, then modules, each pinned only while add copies its state. An id whose
// pin fails is skipped, so one missing object does not spoil the update for the rest.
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
  return command(daqid, result, Command::activate);
}

int Worker::StartRunManager(const std::string& daqid, int& result) { return command(daqid, result, Command::start); }

int Worker::StopRunManager(const std::string& daqid, int& result) { return command(daqid, result, Command::stop); }

int Worker::GetReady(const std::string& daqid, int& result) { return command(daqid, result, Command::getready); }

int Worker::Pause(const std::string& daqid, int& result) { return command(daqid, result, Command::pause); }

int Worker::Continue(const std::string& daqid, int& result) { return command(daqid, result, Command::resume); }

int Worker::Reset(const std::string& daqid, int& result) { return command(daqid, result, Command::reset); }

int Worker::setMaxEvents(ns1__MaxEvents* m, int& result) {
  if (int rc = admit(true)) return rc;
  if (!m) return fault("the request names no run manager");
  const Outcome done = set_max_events(m->daqid, m->nevts);
  if (!done.ok()) return fault(done.text);
  result = 1;
  return SOAP_OK;
}

// An object that gives no data, or a size of zero, is no error: the answer is then the empty value
// set by soap_default.
int Worker::getMonitorData(const std::string& daqid, xsd__base64Binary& r) {
  SharedGate gate;
  if (int rc = admit(false)) return rc;
  Target t(daqid);
  if (!t.object()) return unknown(daqid);
  r.soap_default(this);
  // Held until return, so resetMonitorData, which takes the same lock, cannot run between fetching
  // data and the end of the memcpy.
  PlainLock hold(Index::get().monitor);
  int size = 0;
  char* data = nullptr;
  if (t.object()->get_monitor_data(size, &data) && data && size > 0) {
    // The soap context keeps this memory until the answer is sent; handing out data itself would
    // let the buffer change once the lock is released.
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

// Only raises a flag, so this call can still be answered; nothing is stopped here.
int Worker::stopServer(int, int& result) {
  SharedGate gate;
  if (int rc = admit(true)) return rc;
  stopAsked = true;
  result = 1;
  return SOAP_OK;
}

int Worker::notRunManager(const std::string& id) { return fault(not_run_manager(id).text); }

// Parameters of all objects go into one flat list, so each is built with the id of its owner.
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

// With no credentials set everyone passes, commands included. Otherwise a caller without a role
// gets 401, and an observer passes for a read but gets a fault for a command. Callers must hand a
// non-zero return straight back to the runtime.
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
