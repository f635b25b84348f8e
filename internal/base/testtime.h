// Tests' waits, stretched in slow build trees: the sanitizer trees run every
// test with JUV_TEST_TIME_FACTOR set (a thread-sanitized program runs about
// ten times slower), the normal build leaves it unset and waits as written.
#pragma once
#include <chrono>
#include <cstdlib>

namespace juv {

inline double TestTimeFactor() {
  static const double f = [] {
    const char* v = std::getenv("JUV_TEST_TIME_FACTOR");
    double d = v ? std::strtod(v, nullptr) : 1.0;
    return d >= 1.0 ? d : 1.0;
  }();
  return f;
}

template <class Rep, class Period>
std::chrono::duration<Rep, Period> TestTime(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(d * TestTimeFactor());
}

}  // namespace juv
