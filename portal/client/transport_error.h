// Why a client module's request failed in transport, as the portal client
// records it per module and reports it when the request is given up.
#pragma once

#include <string>

namespace konvero::portal::client {

// Each kind keeps the code the client has always stored and shown for it.
enum class TransportError {
  kUnableToConnect = -1,         // a request began, or the connection was lost
  kEncryptionNotSupported = -2,  // the gateway has no encryption
  kEncryptionRequired = -3,      // the gateway accepts encrypted sessions only
  kWrongEncryptionKey = -4,      // the keys do not match
  kResponseRejected = -5,        // the response could not be read
  kResponseError = 0,            // the response carried an error status (kept beside it)
};

// The last transport error of one module: its kind and, for a response
// error, the response's HTTP status.
class TransportErrorCode {
 public:
  TransportErrorCode() = default;
  explicit TransportErrorCode(TransportError error) : error_(error) {}
  static TransportErrorCode ResponseStatus(int http_status);
  // The keys did not open because the gateway could not prove the presenter's
  // identity (a meeting link's, or the one remembered for its address): the
  // same -4, with a message that says what it means.
  static TransportErrorCode WrongIdentity();

  TransportError error() const { return error_; }
  bool identity_refused() const { return identity_refused_; }
  // -1 to -5 for the kinds above, the HTTP status for a response error.
  int Number() const;
  // The text of the error the client reports.
  std::string Message() const;

  bool operator==(const TransportErrorCode&) const = default;

 private:
  TransportError error_ = TransportError::kUnableToConnect;
  int http_status_ = 0;
  bool identity_refused_ = false;
};

}  // namespace konvero::portal::client
