#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>

namespace computed::util {

// An error value: an immutable text, an optional wrapped cause, an optional
// captured call stack and an optional typed detail (for example the fields of
// a platform response error). Copies share the same immutable state.
class Error {
 public:
  explicit Error(std::string text) : state_(std::make_shared<State>()) { state_->text = std::move(text); }

  // An error whose text is `text` (usually already formatted with the cause's
  // text in it) and that keeps `cause` for inspection.
  static Error Wrap(Error cause, std::string text);

  // A copy of this error that also carries the current call stack.
  Error WithStack() const;

  // A copy of this error that carries `detail`, retrievable with As<T>().
  template <class T>
  Error WithDetail(T detail) const {
    Error copy = *this;
    copy.state_ = std::make_shared<State>(*state_);
    copy.state_->detail = std::make_shared<const T>(std::move(detail));
    return copy;
  }

  const std::string& Text() const { return state_->text; }
  const Error* Cause() const { return state_->cause.get(); }
  const std::string& Stack() const { return state_->stack; }

  // The detail of type T of this error or of the nearest cause that has one.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* p = std::any_cast<std::shared_ptr<const T>>(&e->state_->detail)) return p->get();
    }
    return nullptr;
  }

  // The text followed by the call stack, when one was captured ("%+v").
  std::string Verbose() const;

 private:
  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::string stack;
    std::any detail;
  };
  std::shared_ptr<State> state_;
};

}  // namespace computed::util
