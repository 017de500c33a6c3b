#include "window/update_logger.h"

#include "platform/console.h"

namespace window {

void Logger::log(const std::string& message) {
  for (LogSubscriber* subscriber : subscribers) subscriber->log(message);
  // One write per line: a worker's diagnostic never lands inside it.
  platform::print_line(message);
}

void Logger::register_(LogSubscriber* subscriber) { subscribers.insert(subscriber); }

void Logger::unregister(LogSubscriber* subscriber) { subscribers.erase(subscriber); }

}  // namespace window
