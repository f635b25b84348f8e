// The host's starter of background tasks, handed to the parts of the model
// proxy manager that refresh something now and then, when they are built.
#pragma once
#include <functional>

namespace juv::cpa {

class ChayNen {
 public:
  virtual ~ChayNen() = default;
  // Runs fn in a task the host joins at its stop.
  virtual void chay(std::function<void()> fn) = 0;
};

}  // namespace juv::cpa
