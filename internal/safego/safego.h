// Named background tasks whose crashes are caught, logged with a stack and
// appended to logs/panic.log instead of ending the host.
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace juv::safego {

// Starts fn on a detached thread under the guard. The old way: nothing joins
// it at stop; new background work goes through a TaskGroup (tasks.h).
void Go(const std::string& name, std::function<void()> fn);
// Runs fn under the guard on the calling thread (the deferred guard of a
// handler or loop): an exception is reported and swallowed.
void Run(const std::string& name, const std::function<void()>& fn);
// Reports a crash the caller has already caught.
void Ghi(const std::string& name, std::exception_ptr crash);
void Ghi(const std::string& name, const std::string& crashValue);

// Stack snapshot of the calling thread, cut at 16384 bytes.
std::string StackSnapshot();
constexpr size_t kStackMax = 16384;

// Ghi with the given stack text in place of a snapshot, cut the same way
// (lets tests pin the log formats and the cut).
void GhiVoiStack(const std::string& name, const std::string& crashValue, std::string stack);

}  // namespace juv::safego
