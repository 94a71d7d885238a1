/*
 * Maps request paths to files in memory and builds their answers. CheckRequest accepts a request
 * whose path is in by_path_; DataReceived looks the path up again and has AnswerStaticFile make
 * the response. The map points at the caller's files and copies just their paths as keys, while a
 * body is copied for each answer that carries it.
 */
#include "pack/static_file_provider.h"

namespace konvero::pack {

namespace {

// True when an If-None-Match value ("*" or a list of tags, weak or strong)
// names `etag`.
bool MatchesTag(std::string_view if_none_match, std::string_view etag) {
  size_t pos = 0;
  while (pos < if_none_match.size()) {
    size_t comma = if_none_match.find(',', pos);
    if (comma == std::string_view::npos) comma = if_none_match.size();
    std::string_view tag = if_none_match.substr(pos, comma - pos);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);  // revalidation compares tags weakly
    // The test for an empty etag keeps an empty list item, as between two commas, from matching a
    // file without a tag; "*" matches such a file too.
    if (tag == "*" || (!etag.empty() && tag == etag)) return true;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

Response AnswerStaticFile(const StaticFile& file, const Request& request, const HeaderList& headers) {
  Response response;
  response.headers = headers;
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    response.status_code = 405;
    response.content_type = "text/plain; charset=utf-8";
    response.headers.emplace_back("Allow", "GET, HEAD");
    response.body = "Method Not Allowed";
    return response;
  }
  response.content_type = std::string(file.content_type);
  // Set before the tag check so that a 304 carries the tag as well.
  if (!file.etag.empty()) response.headers.emplace_back("ETag", std::string(file.etag));
  if (MatchesTag(request.Header("If-None-Match"), file.etag)) {
    response.status_code = 304;
    return response;
  }
  // A HEAD answer keeps the body here so that its length is announced; the
  // server sends the head only.
  response.body = std::string(file.body);
  return response;
}

StaticFileProvider::StaticFileProvider(std::span<const StaticFile> files, HeaderList headers)
    : headers_(std::move(headers)) {
  // emplace keeps the first of two files with the same path, whereas AddAlias replaces what its
  // alias named before.
  for (const StaticFile& file : files) by_path_.emplace(std::string(file.path), &file);
}

bool StaticFileProvider::AddAlias(std::string alias, std::string_view path) {
  const StaticFile* file = Find(path);
  if (file == nullptr) return false;
  by_path_[std::move(alias)] = file;
  return true;
}

const StaticFile* StaticFileProvider::Find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

bool StaticFileProvider::CheckRequest(ServerConnection& sender) {
  if (Find(sender.request().file_name) != nullptr) sender.Accept();
  return sender.Accepted();
}

void StaticFileProvider::DataReceived(ServerConnection& sender) {
  // Nothing is kept from CheckRequest, hence the second lookup; a miss leaves the response
  // untouched.
  if (const StaticFile* file = Find(sender.request().file_name))
    sender.response() = AnswerStaticFile(*file, sender.request(), headers_);
}

}  // namespace konvero::pack
