// A shared library opened by name at run time, closed when the object goes.
#pragma once

#include <memory>
#include <string>

namespace konvero::platform {

class SystemLibrary {
 public:
  // The library, or nullptr when it is not on this system.
  static std::unique_ptr<SystemLibrary> Open(const std::string& name);
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // The address of an exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  template <class Function>
  Function* Find(const char* name) const {
    return reinterpret_cast<Function*>(Symbol(name));
  }

 private:
  explicit SystemLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace konvero::platform
