// Runs a stretch of code with one setting of the context changed: the old
// value comes back when the scope ends, on every path out of it.
#pragma once

namespace tessaly {

template <typename T>
class Setting4 {
 public:
  Setting4(T& setting, T value) : setting_(setting), saved_(setting) { setting_ = value; }
  ~Setting4() { setting_ = saved_; }
  Setting4(const Setting4&) = delete;
  Setting4& operator=(const Setting4&) = delete;

  // The value the caller had set.
  T saved() const { return saved_; }

 private:
  T& setting_;
  const T saved_;
};

}  // namespace tessaly
