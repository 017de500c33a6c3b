// What the two workers share beside their command queue: the parent their
// events go to, which its owner may detach at any moment; the detached thread
// a worker runs on; and the binders by which a window takes their events.
// Needs wxBase, so it is a target of its own beside the plain platform one.
#pragma once

#include <wx/event.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// The receiver of one facade's events. Posting and detaching take the same
// lock: once detach() has returned, no event is being queued and none will be.
class EventParent {
 public:
  explicit EventParent(wxEvtHandler* parent) : _parent(parent) {}
  EventParent(const EventParent&) = delete;
  EventParent& operator=(const EventParent&) = delete;

  // Queues a copy of event, stamped with id when one is given. Any thread;
  // wxQueueEvent is safe from any.
  void post(const wxEvent& event, std::optional<int> id = std::nullopt) {
    std::lock_guard lock(_lock);
    if (!_parent) return;
    wxEvent* copy = event.Clone();
    if (id) copy->SetId(*id);
    wxQueueEvent(_parent, copy);
  }
  void detach() {
    std::lock_guard lock(_lock);
    _parent = nullptr;
  }
  wxEvtHandler* get() const {
    std::lock_guard lock(_lock);
    return _parent;
  }

 private:
  mutable std::mutex _lock;
  wxEvtHandler* _parent;
};

// Runs worker->run() on a detached thread, which holds the worker until run()
// returns: it never keeps the process alive, and the last owner may let go on
// any thread. Returns the thread's id. Throws as std::thread does when no
// thread can be made.
template <typename Worker>
std::thread::id start_detached(const std::shared_ptr<Worker>& worker) {
  std::thread thread([self = worker] { self->run(); });
  const auto id = thread.get_id();
  thread.detach();
  return id;
}

}  // namespace platform

// Defines NAME(win, functor) and NAME(win, &Class::method, object), which bind
// a handler for the EVENT of type TYPE from any source to win. The method form
// can be undone with win->Unbind(TYPE, method, object).
#define TARVEX_EVENT_BINDER(NAME, TYPE, EVENT)                                    \
  template <typename Functor>                                                     \
  void NAME(wxEvtHandler* win, const Functor& handler) {                          \
    win->Bind(TYPE, handler);                                                     \
  }                                                                               \
  template <typename Class, typename Handler>                                     \
  void NAME(wxEvtHandler* win, void (Class::*method)(EVENT&), Handler* handler) { \
    win->Bind(TYPE, method, handler);                                             \
  }
