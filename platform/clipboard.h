// The system clipboard, as a list of formats (MIME types) with their bytes.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace konvero::platform {

struct ClipboardEntry {
  std::string format;  // MIME type
  std::string data;
  friend bool operator==(const ClipboardEntry&, const ClipboardEntry&) = default;
};

// The clipboard is held by someone else or cannot be reached.
class ClipboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Every format that holds data, in the order the clipboard lists them.
  virtual std::vector<ClipboardEntry> Read() = 0;
  // Replaces the whole content; an empty list empties the clipboard.
  virtual void Write(std::vector<ClipboardEntry> entries) = 0;
};

// Where there is no clipboard: always empty, writes go nowhere.
class NullClipboard final : public Clipboard {
 public:
  std::vector<ClipboardEntry> Read() override { return {}; }
  void Write(std::vector<ClipboardEntry>) override {}
};

// A clipboard in memory, for tests and headless runs.
class MemoryClipboard final : public Clipboard {
 public:
  std::vector<ClipboardEntry> Read() override { return entries_; }
  void Write(std::vector<ClipboardEntry> entries) override { entries_ = std::move(entries); }

 private:
  std::vector<ClipboardEntry> entries_;
};

}  // namespace konvero::platform
