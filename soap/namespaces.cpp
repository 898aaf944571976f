// The namespace table the gSOAP runtime looks up by the name "namespaces"
// when a context is initialised; the proxy installs the same rows itself.
// It must be visible to the runtime library, hence exported.
#include <stdsoap2.h>

#undef SOAP_NMAC
#define SOAP_NMAC __attribute__((visibility("default")))
#include "quarnSOAP.nsmap"
