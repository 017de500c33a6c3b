// The operator log: every message goes to each subscriber and to standard output.
#pragma once

#include <set>
#include <string>

namespace window {

class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  virtual void log(const std::string& text) = 0;
};

// Used on the GUI thread only, hence no lock.
class Logger {
 public:
  // Hands message to every subscriber, then writes it as one line to stdout.
  void log(const std::string& message);
  // Registering the same subscriber twice changes nothing.
  void register_(LogSubscriber* subscriber);
  // Unregistering one that is not registered is no error.
  void unregister(LogSubscriber* subscriber);

  std::set<LogSubscriber*> subscribers;
};

}  // namespace window
