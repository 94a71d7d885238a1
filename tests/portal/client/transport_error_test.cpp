/*
 * Checks a table of transport error codes for number and message text, then that codes which could
 * be confused still compare unequal.
 */
#include "portal/client/transport_error.h"

#include <gtest/gtest.h>

namespace konvero::portal::client {
namespace {

TEST(TransportErrorCodeTest, EachErrorKeepsItsNumberAndMessage) {
  struct Case {
    TransportErrorCode code;
    int number;
    const char* message;
  } cases[] = {
      {TransportErrorCode(), -1, "Unable to connect to the Gateway."},
      {TransportErrorCode(TransportError::kEncryptionNotSupported), -2,
       "Gateway does NOT support Encryption."},
      {TransportErrorCode(TransportError::kEncryptionRequired), -3, "Gateway requires Encryption."},
      {TransportErrorCode(TransportError::kWrongEncryptionKey), -4, "Invalid Encryption/Secure Key."},
      {TransportErrorCode::WrongIdentity(), -4,
       "The presenter's identity does not match: someone may be intercepting this connection"},
      {TransportErrorCode(TransportError::kResponseRejected), -5, "Response from the Gateway was rejected."},
      {TransportErrorCode::ResponseStatus(500), 500, "Invalid response from the Gateway (code 500)."},
      {TransportErrorCode::ResponseStatus(404), 404, "Invalid response from the Gateway (code 404)."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code.Number(), c.number);
    // The number is added to a failure to point at the table row; -4 stands in two rows, so there
    // the message tells them apart.
    EXPECT_EQ(c.code.Message(), c.message) << c.number;
  }
  EXPECT_NE(TransportErrorCode::ResponseStatus(500), TransportErrorCode::ResponseStatus(502));
  // Both sides carry the number -4, so equality has to look at more than Number(); comparing
  // numbers alone would make a wrong identity look like a wrong key.
  EXPECT_NE(TransportErrorCode::WrongIdentity(), TransportErrorCode(TransportError::kWrongEncryptionKey));
}

}  // namespace
}  // namespace konvero::portal::client
