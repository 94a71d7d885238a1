// The local time as text, in a strftime format.
#pragma once

#include <ctime>
#include <string>

namespace konvero::pack {

inline std::string LocalTimeText(const char* format, std::time_t when = std::time(nullptr)) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace konvero::pack
