// Pieces of C++20 that the libc++ of Debian's Emscripten (libc++ 13) lacks and that the pack
// sources use: std::bit_cast, and std::to_chars / std::from_chars for double. Included ahead of
// every source of the WebAssembly build (-include); with a newer libc++ it adds nothing.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 14000

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

namespace std {

#if !defined(__cpp_lib_bit_cast)
template <class To, class From>
requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> &&
         is_trivially_copyable_v<From>) constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
#endif

// The shortest "%g" text that reads back as the same double.
inline to_chars_result to_chars(char* first, char* last, double value) {
  char buffer[40];
  int n = 0;
  for (int precision = 1; precision <= 17; ++precision) {
    n = snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (strtod(buffer, nullptr) == value) break;
  }
  if (n < 0 || n > last - first) return {last, errc::value_too_large};
  memcpy(first, buffer, static_cast<size_t>(n));
  return {first + n, errc()};
}

inline from_chars_result from_chars(const char* first, const char* last, double& value) {
  // strtod needs a terminated string and would skip leading blanks, which from_chars refuses.
  if (first == last || *first == ' ' || *first == '\t' || *first == '\n' || *first == '+')
    return {first, errc::invalid_argument};
  const string text(first, last);
  char* end = nullptr;
  const double parsed = strtod(text.c_str(), &end);
  if (end == text.c_str()) return {first, errc::invalid_argument};
  value = parsed;
  return {first + (end - text.c_str()), errc()};
}

}  // namespace std

#endif
