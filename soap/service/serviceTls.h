// The service's TLS: what OpenSSL's error queue says, and the server
// context made from the settings' certificate and key.
// Called from start(), in the thread that starts the service.
#pragma once

#include <string>

struct soap;

namespace quarn_service {

struct ServiceSettings;

// What OpenSSL's error queue says, oldest first, and the queue emptied.
std::string ssl_errors();

// Gives the soap context a TLS server context with the settings'
// certificate and key: TLS 1.2 or later, no client certificate asked for.
// False with the reason in why.
bool tls_context(struct soap* s, const ServiceSettings& set, std::string& why);

}  // namespace quarn_service
