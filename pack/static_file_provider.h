// Answers GET and HEAD of a fixed set of files held in memory (built into
// the program), each with its content type and an entity tag that lets a
// browser revalidate its copy ("304 Not Modified"); every answer carries the
// headers the owner chose (caching, content policy). Paths it does not hold
// are left to the server's other providers.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/data_provider.h"

namespace konvero::pack {

struct StaticFile {
  std::string_view path;          // absolute, e.g. "/app.js"
  std::string_view content_type;  // e.g. "text/javascript; charset=utf-8"
  std::string_view etag;          // quoted, e.g. "\"3f9a...\""
  std::string_view body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The answer to `request` for `file`: the file (GET), its head (HEAD; the
// server leaves the body out), "304 Not Modified" when the request's
// If-None-Match names the file's tag, "405 Method Not Allowed" for any other
// method. `headers` go on every answer.
Response AnswerStaticFile(const StaticFile& file, const Request& request, const HeaderList& headers);

class StaticFileProvider : public DataProvider {
 public:
  // `files` must outlive the provider (they are usually static data).
  StaticFileProvider(std::span<const StaticFile> files, HeaderList headers);

  // Serves the file at `path` under `alias` too (e.g. "/" for "/index.html");
  // false when there is no such file.
  bool AddAlias(std::string alias, std::string_view path);
  // The file answered at `path`, or null.
  const StaticFile* Find(std::string_view path) const;

  bool CheckRequest(ServerConnection& sender) override;
  void DataReceived(ServerConnection& sender) override;

 private:
  std::map<std::string, const StaticFile*, std::less<>> by_path_;  // fixed before the server listens
  const HeaderList headers_;
};

}  // namespace konvero::pack
