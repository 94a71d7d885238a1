/*
 * Ties one dlopen handle to one object: Open gives null when loading fails, so Symbol and the
 * destructor can count on a real handle.
 */
#include "platform/system_library.h"

#include <dlfcn.h>

namespace konvero::platform {

std::unique_ptr<SystemLibrary> SystemLibrary::Open(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<SystemLibrary>(new SystemLibrary(handle));
}

SystemLibrary::~SystemLibrary() {
  dlclose(handle_);
}

void* SystemLibrary::Symbol(const char* name) const {
  return dlsym(handle_, name);
}

}  // namespace konvero::platform
