# Run after soapcpp2 on the generated proxy source: the proxy built from a
# copy of a context leaves its endpoint pointer unset, so its first call
# would read a wild pointer as the address. It starts with none, as the
# other constructors do, and its calls go to the default endpoint.
file(READ ${PROXY_SOURCE} text)
set(unset "quarnSOAPProxy::quarnSOAPProxy(const struct soap &_soap) : soap(_soap)\n{ }")
string(FIND "${text}" "${unset}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PROXY_SOURCE}: constructor from a context not found")
endif()
string(REPLACE "${unset}"
  "quarnSOAPProxy::quarnSOAPProxy(const struct soap &_soap) : soap(_soap), soap_endpoint(NULL)\n{ }"
  text "${text}")
file(WRITE ${PROXY_SOURCE} "${text}")
