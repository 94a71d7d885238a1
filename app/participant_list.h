// The presenter's list of participants, in the order they joined.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace konvero::app {

struct Participant {
  std::string name;
  std::string address;
};

// The address a participant's client reported at login ("info_IP": the
// address followed by ","), without that one trailing comma.
inline std::string AddressFromInfoIP(std::string info_ip) {
  if (!info_ip.empty() && info_ip.back() == ',') info_ip.pop_back();
  return info_ip;
}

class ParticipantList {
 public:
  void Add(Participant p) { rows_.push_back(std::move(p)); }
  // Removes the first row of that name; false when there is none.
  bool Remove(const std::string& name) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Participant& p) { return p.name == name; });
    if (it == rows_.end()) return false;
    rows_.erase(it);
    return true;
  }
  bool Contains(const std::string& name) const {
    return std::any_of(rows_.begin(), rows_.end(), [&](const Participant& p) { return p.name == name; });
  }
  const std::vector<Participant>& Rows() const { return rows_; }

 private:
  std::vector<Participant> rows_;
};

}  // namespace konvero::app
