#include "window/update_logger.h"

#include <cstdio>

namespace window {

void Logger::log(const std::string& message) {
  for (LogSubscriber* subscriber : subscribers) subscriber->log(message);
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  // Line-buffered for the operator watching a terminal even when stdout is a pipe.
  std::fflush(stdout);
}

void Logger::register_(LogSubscriber* subscriber) { subscribers.insert(subscriber); }

void Logger::unregister(LogSubscriber* subscriber) { subscribers.erase(subscriber); }

}  // namespace window
