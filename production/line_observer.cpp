#include "production/line_observer.h"

namespace production {

std::string short_port_name(const std::string& port) {
  std::string name = port;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // A by-id name says who made the adapter before its serial number; the
  // serial number and interface tell the fixtures apart.
  if (port.find("/by-id/") != std::string::npos) {
    const auto underscore = name.find_last_of('_');
    if (underscore != std::string::npos && underscore + 1 < name.size())
      name = name.substr(underscore + 1);
  }
  return name;
}

}  // namespace production
