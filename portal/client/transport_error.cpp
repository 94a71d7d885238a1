/*
 * Builds the error values that carry more than a kind, and turns an error into the number and text
 * to report. Each factory sets the one extra field that Number or Message later reads.
 */
#include "portal/client/transport_error.h"

#include "pack/client_module.h"

namespace konvero::portal::client {

TransportErrorCode TransportErrorCode::ResponseStatus(int http_status) {
  TransportErrorCode code(TransportError::kResponseError);
  code.http_status_ = http_status;
  return code;
}

TransportErrorCode TransportErrorCode::WrongIdentity() {
  TransportErrorCode code(TransportError::kWrongEncryptionKey);
  code.identity_refused_ = true;
  return code;
}

// A response error with status 404 gives 404, while a lost connection gives -1.
int TransportErrorCode::Number() const {
  return error_ == TransportError::kResponseError ? http_status_ : static_cast<int>(error_);
}

std::string TransportErrorCode::Message() const {
  switch (error_) {
    case TransportError::kUnableToConnect:
      return "Unable to connect to the Gateway.";
    case TransportError::kEncryptionNotSupported:
      return "Gateway does NOT support Encryption.";
    case TransportError::kEncryptionRequired:
      return "Gateway requires Encryption.";
    case TransportError::kWrongEncryptionKey:
      return identity_refused_ ? std::string(pack::kIdentityMismatchMessage)
                               : "Invalid Encryption/Secure Key.";
    case TransportError::kResponseRejected:
      return "Response from the Gateway was rejected.";
    case TransportError::kResponseError:
      // Leaves the switch for the text below, which needs the status: 503 ends in "(code 503)."
      break;
  }
  return "Invalid response from the Gateway (code " + std::to_string(http_status_) + ").";
}

}  // namespace konvero::portal::client
