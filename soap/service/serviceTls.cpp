// The service's TLS: the server context its handshakes use, made from the
// certificate and key files with OpenSSL's own calls.
#include "serviceTls.h"

#include "server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include <quarn/soap/quarnWire.h>

namespace quarn_service {

// What OpenSSL's error queue says, oldest first, and the queue emptied.
std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? std::string("no reason given") : out;
}

namespace {

// Hands OpenSSL the key's password; 0 when it does not fit.
int key_password(char* buf, int size, int, void* user) {
  const std::string& pw = *static_cast<const std::string*>(user);
  if (size <= 0 || pw.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, pw.data(), pw.size());
  return static_cast<int>(pw.size());
}

}  // namespace

// Gives the soap context a TLS server context with the settings'
// certificate and key: TLS 1.2 or later, no client certificate asked for.
// The files go in through OpenSSL's own calls, which take the certificate
// and the key from separate files. False with the reason in why.
bool tls_context(struct soap* s, const ServiceSettings& set, std::string& why) {
  ERR_clear_error();
  if (soap_ssl_server_context(s, SOAP_SSL_NO_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != SOAP_OK ||
      !s->ctx) {
    why = "cannot set up TLS: " + ssl_errors();
    return false;
  }
  SSL_CTX* ctx = static_cast<SSL_CTX*>(s->ctx);
  if (SSL_CTX_use_certificate_chain_file(ctx, set.certFile.c_str()) != 1) {
    why = "cannot read the certificate " + set.certFile + ": " + ssl_errors();
    return false;
  }
  // The password is asked for only while the key is read.
  SSL_CTX_set_default_passwd_cb(ctx, key_password);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&set.keyPassword));
  const std::string& key = set.keyFile.empty() ? set.certFile : set.keyFile;
  const bool keyRead = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  if (!keyRead) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    why = (mismatch ? "the key " + key + " does not belong to the certificate " + set.certFile
                    : "cannot read the key " + key) +
          ": " + ssl_errors();
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    why = "the key " + key + " does not belong to the certificate " + set.certFile + ": " + ssl_errors();
    return false;
  }
  return true;
}

}  // namespace quarn_service
