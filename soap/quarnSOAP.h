// The generator's directives and declarations stand as soapcpp2 reads them:
// clang-format off
// Remote-control service of an acquisition program, as a gSOAP service
// header: the input of soapcpp2, which generates the client proxy
// quarnSOAPProxy, the service skeleton quarnSOAPService, the wire classes with
// their serializers and the namespace table. Messages are SOAP 1.1, RPC style
// with SOAP encoding; the namespace table also accepts SOAP 1.2 envelopes.
// Member names are element names on the wire: the service must agree.

//gsoap ns1 service name: quarnSOAP
//gsoap ns1 service style: rpc
//gsoap ns1 service encoding: encoded
//gsoap ns1 service namespace: http://localhost/quarn/
//gsoap ns1 service location: http://localhost
//gsoap ns1 schema namespace: http://localhost/quarn/
//gsoap ns1 service method-action: getModuleList "http://localhost/quarn/getModuleList"
//gsoap ns1 service method-action: getRunManagerList "http://localhost/quarn/getRunManagerList"
//gsoap ns1 service method-action: getParameterNames "http://localhost/quarn/getParameterNames"
//gsoap ns1 service method-action: getStatus "http://localhost/quarn/getStatus"
//gsoap ns1 service method-action: getParameter "http://localhost/quarn/getParameter"
//gsoap ns1 service method-action: setParameter "http://localhost/quarn/setParameter"
//gsoap ns1 service method-action: activateRunManager "http://localhost/quarn/activateRunManager"
//gsoap ns1 service method-action: StartRunManager "http://localhost/quarn/StartRunManager"
//gsoap ns1 service method-action: StopRunManager "http://localhost/quarn/StopRunManager"
//gsoap ns1 service method-action: GetReady "http://localhost/quarn/GetReady"
//gsoap ns1 service method-action: Pause "http://localhost/quarn/Pause"
//gsoap ns1 service method-action: Continue "http://localhost/quarn/Continue"
//gsoap ns1 service method-action: Reset "http://localhost/quarn/Reset"
//gsoap ns1 service method-action: setMaxEvents "http://localhost/quarn/setMaxEvents"
//gsoap ns1 service method-action: getMonitorData "http://localhost/quarn/getMonitorData"
//gsoap ns1 service method-action: stopServer "http://localhost/quarn/stopServer"
//gsoap ns1 service method-action: resetMonitorData "http://localhost/quarn/resetMonitorData"
//gsoap ns1 service method-action: sendUpdate "http://localhost/quarn/sendUpdate"
//gsoap ns1 service method-action: getRunManagerModules "http://localhost/quarn/getRunManagerModules"

#import "stlvector.h"

// Root of the polymorphic values: a value list holds pointers to it, and
// xsi:type on the wire selects the derived wrapper that is decoded.
class xsd__anyType {
 public:
  _XML __item;  // the content of a value of a type unknown to this service
};

// The nine value wrappers, each one value as simple content.
class xsd__boolean : public xsd__anyType { public: bool __item; };
class xsd__short : public xsd__anyType { public: short __item; };
class xsd__unsignedShort : public xsd__anyType { public: unsigned short __item; };
class xsd__int : public xsd__anyType { public: int __item; };
class xsd__unsignedInt : public xsd__anyType { public: unsigned int __item; };
class xsd__long : public xsd__anyType { public: long __item; };
class xsd__unsignedLong : public xsd__anyType { public: unsigned long __item; };
class xsd__float : public xsd__anyType { public: float __item; };
class xsd__double : public xsd__anyType { public: double __item; };

// An octet string as base64 text; the bytes belong to the decoding context.
class xsd__base64Binary {
 public:
  unsigned char *__ptr;
  int __size;
  char *id;       // attachment members
  char *type;
  char *options;
};

class ns1__DAQidList : public xsd__anyType {
 public:
  std::vector<std::string> item;
};

// Run status on the wire: no Stopped, and TimeOut is 8.
enum ns1__StatusType {
  ns1__StatusType__NotDefined = 0,
  ns1__StatusType__NotReady = 1,
  ns1__StatusType__GettingReady = 2,
  ns1__StatusType__Ready = 3,
  ns1__StatusType__Starting = 4,
  ns1__StatusType__Paused = 5,
  ns1__StatusType__Running = 6,
  ns1__StatusType__Stopping = 7,
  ns1__StatusType__TimeOut = 8
};

class ns1__Status : public xsd__anyType {
 public:
  std::string daqid;
  std::string name;
  enum ns1__StatusType state;
  int nexpected;
  unsigned int ntrigger;
  int nwritten;
  double eff;         // per cent
  double rate;        // events per second
  double throughput;  // bytes written since the last reset
  double time;        // elapsed run time in seconds
};

// One element: a scalar parameter; two or more: the elements of a vector.
class ns1__valueType : public xsd__anyType {
 public:
  std::vector<xsd__anyType*> item;
};

class ns1__ParameterValue : public xsd__anyType {
 public:
  std::string name;
  std::string type;  // the service's name of the value type, informative only
  ns1__valueType *values;
};

class ns1__Parameter : public xsd__anyType {
 public:
  std::string daqid;
  ns1__ParameterValue *value;
};

class ns1__ParameterID : public xsd__anyType {
 public:
  std::string daqid;
  std::string name;
};

class ns1__MaxEvents : public xsd__anyType {
 public:
  std::string daqid;
  int nevts;
};

class ns1__StatusList : public xsd__anyType {
 public:
  std::vector<ns1__Status*> item;
};

class ns1__ParameterList : public xsd__anyType {
 public:
  std::vector<ns1__Parameter*> item;
};

class ns1__Update : public xsd__anyType {
 public:
  ns1__StatusList *states;
  ns1__ParameterList *params;
};

// The service defines no header entries.
struct SOAP_ENV__Header { };

int ns1__getModuleList(int getModuleListRequest,
    struct ns1__getModuleListResponse { ns1__DAQidList *idlist; } &r);
int ns1__getRunManagerList(int getRunManagerListRequest,
    struct ns1__getRunManagerListResponse { ns1__DAQidList *idlist; } &r);
int ns1__getParameterNames(std::string daqid,
    struct ns1__getParameterNamesResponse { ns1__DAQidList *idlist; } &r);
int ns1__getStatus(std::string daqid,
    struct ns1__getStatusResponse { ns1__Status *status; } &r);
int ns1__getParameter(ns1__ParameterID *parID,
    struct ns1__getParameterResponse { ns1__Parameter *param; } &r);
int ns1__setParameter(ns1__Parameter *param, int &setParameterResponse);
int ns1__activateRunManager(std::string daqid, int &activateRMResponse);
int ns1__StartRunManager(std::string daqid, int &StartRunManagerResponse);
int ns1__StopRunManager(std::string daqid, int &StopRunManagerResponse);
int ns1__GetReady(std::string daqid, int &GetReadyResponse);
int ns1__Pause(std::string daqid, int &PauseResponse);
int ns1__Continue(std::string daqid, int &ContinueResponse);
int ns1__Reset(std::string daqid, int &ResetResponse);
int ns1__setMaxEvents(ns1__MaxEvents *maxEvents, int &setMaxEventsResponse);
int ns1__getMonitorData(std::string daqid, xsd__base64Binary &getMonitorDataResponse);
int ns1__stopServer(int stopServerRequest, int &stopServerResponse);
int ns1__resetMonitorData(std::string daqid, int &resetMonitorDataResponse);
int ns1__sendUpdate(int sendUpdateRequest,
    struct ns1__sendUpdateResponse { ns1__Update *update; } &r);
int ns1__getRunManagerModules(std::string daqid,
    struct ns1__getRunManagerModulesResponse { ns1__DAQidList *idlist; } &r);
