// The error a gateway operation ends in; the server module answers the
// remote call with its text.
#pragma once

#include <stdexcept>
#include <string>

namespace konvero::portal::gateway {

class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void Fail(const std::string& text) {
  throw GatewayError(text);
}

}  // namespace konvero::portal::gateway
