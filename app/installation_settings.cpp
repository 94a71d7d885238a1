/*
 * Finds the configuration folder and keeps a random key in it. DefaultInfoFileKey returns the
 * stored key if it can be read whole, and otherwise makes and stores a new one.
 */
#include "app/installation_settings.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "pack/file_cipher.h"

namespace konvero::app {

namespace {

// Also the test for a stored key: changing it makes DefaultInfoFileKey replace existing ones.
constexpr size_t kKeyLength = 15;

std::string RandomKey() {
  // Leaves out I, O, l, 0 and 1, which are easily confused. The 57 characters give indexes 0 to
  // 56; the terminating zero is not counted.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  pack::EnsureSodium();
  std::string key;
  for (size_t i = 0; i < kKeyLength; ++i) key.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  return key;
}

}  // namespace

std::filesystem::path ConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::filesystem::path(config) / "konvero";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / "konvero";
  return std::filesystem::temp_directory_path() / "konvero-config";
}

std::string DefaultInfoFileKey() {
  std::filesystem::path file = ConfigFolder() / "info-file.key";
  std::string key;
  if (std::ifstream in{file}; in && std::getline(in, key) && key.size() == kKeyLength) return key;
  key = RandomKey();
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::trunc);
    out << key << "\n";
    if (!out) throw std::runtime_error("Cannot write " + file.string());
  }
  ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
  return key;
}

}  // namespace konvero::app
