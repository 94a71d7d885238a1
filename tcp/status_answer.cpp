/*
 * Builds the HTTP request for the status page and picks the caption out of the answer.
 * StatusCaption works on a single chunk and keeps no state between calls, so header and body must
 * arrive together. The bytes it selects go through FetchedTextToUtf8, which leaves valid text
 * alone and converts the rest.
 */
#include "tcp/status_answer.h"

#include <charconv>

namespace konvero::tcp {

namespace {

constexpr std::string_view kContentLength = "Content-Length:";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The lead byte tells how many continuation bytes follow. C0 and C1 are refused as leads because
// they could only start overlong forms.
bool IsUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    size_t extra;
    if (lead < 0x80)
      extra = 0;
    else if (lead >= 0xC2 && lead <= 0xDF)
      extra = 1;
    else if ((lead & 0xF0) == 0xE0)
      extra = 2;
    else if (lead >= 0xF0 && lead <= 0xF4)
      extra = 3;
    else
      return false;
    // A sequence cut off by the end fails: E2 82 needs two more bytes after E2 but has only one.
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string BuildStatusRequest(std::string_view host, std::string_view path) {
  std::string request;
  request += "GET ";
  request += path;
  request += " HTTP/1.1\r\n";
  request += "Accept: */*\r\n";
  request += "Accept-Language: en\r\n";
  request += "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)\r\n";
  request += "Accept-Encoding: deflate\r\n";
  request += "Host: ";
  request += host;
  request += "\r\n";
  request += "Connection: Keep-Alive\r\n";
  request += "\r\n";
  return request;
}

std::optional<std::string> StatusCaption(std::string_view chunk) {
  if (chunk.empty()) return std::nullopt;
  size_t status_end = chunk.find('\r');
  std::string_view status_line =
      chunk.substr(0, status_end == std::string_view::npos ? chunk.size() - 1 : status_end);
  if (status_line.find("200") == std::string_view::npos) return std::nullopt;

  size_t field = chunk.find(kContentLength);
  if (field == std::string_view::npos) return std::nullopt;
  size_t value_start = field + kContentLength.size();
  size_t value_end = chunk.find('\r', value_start);
  if (value_end == std::string_view::npos) return std::nullopt;  // the header is cut short
  std::string_view value = chunk.substr(value_start, value_end - value_start);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  size_t count = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // The digits must fill the whole value, so "5x" and "5 " are refused as well as an empty one.
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;

  // The caption is the last `count` bytes, and they must all be body bytes.
  size_t header_end = chunk.find(kHeaderEnd);
  if (header_end == std::string_view::npos) return std::nullopt;
  // In "HTTP/1.1 200 OK", "Content-Length: 5", an empty line and "hello", the header ends at 38 of
  // 43 bytes. The 5 left cover the count, and the caption is "hello"; a count of 6 would reach
  // into the header.
  if (chunk.size() - (header_end + kHeaderEnd.size()) < count) return std::nullopt;
  return FetchedTextToUtf8(chunk.substr(chunk.size() - count));
}

// The choice is made for the text as a whole: one invalid byte makes every byte count as Latin-1.
std::string FetchedTextToUtf8(std::string_view bytes) {
  if (IsUtf8(bytes)) return std::string(bytes);
  std::string text;
  for (char c : bytes) {
    auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
      text.push_back(c);
    } else {
      // Codes 80 to FF fit in two bytes: E9 becomes C3 A9.
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return text;
}

}  // namespace konvero::tcp
