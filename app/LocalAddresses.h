// The machine's addresses that meeting participants can type.
#pragma once

#include <string>
#include <vector>

namespace konvero {

// IPv4 addresses of the interfaces that are up and not loopback, in the
// system's order, without duplicates.
std::vector<std::string> ListLocalAddresses();

}  // namespace konvero
