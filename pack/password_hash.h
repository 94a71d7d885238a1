// Password hashes for stored logins: Argon2id in libsodium's text form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), so the parameters travel with
// each hash and can be raised later without breaking stored ones.
#pragma once

#include <string>
#include <string_view>

namespace konvero::pack {

struct PasswordHashCost {
  unsigned long long ops_limit = 2;
  size_t mem_limit = size_t{19} << 20;  // 19 MiB
};

std::string HashPassword(std::string_view password, const PasswordHashCost& cost = {});
bool VerifyPassword(std::string_view stored_hash, std::string_view password);
// True when the text has the form of a hash made by HashPassword.
bool IsPasswordHash(std::string_view stored);

}  // namespace konvero::pack
