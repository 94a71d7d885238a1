// Checks of what the codec's encoders expect of their caller. Internal to the codec.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace konvero::codec::detail {

inline void RequireCapacity(std::size_t have, std::size_t need, const char* what) {
  if (have < need) {
    throw std::invalid_argument(std::string("image codec: ") + what + " holds " + std::to_string(have) +
                                " bytes, needs " + std::to_string(need));
  }
}

inline void RequireSameLength(std::size_t a, std::size_t b, const char* what) {
  if (a != b) throw std::invalid_argument(std::string("image codec: ") + what + " differ in length");
}

}  // namespace konvero::codec::detail
