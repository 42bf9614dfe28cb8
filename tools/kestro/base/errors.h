// How the tool fails: exit codes and the exception that carries one up to main.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestro_cli {

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // a check found problems, or input lines were refused
constexpr int kExitUsage = 2;     // a usage error, or a file that cannot be opened or made

// Thrown to end a command; main prints "kestro: <message>" on stderr and exits with the code.
class ToolError : public std::runtime_error {
 public:
  ToolError(int exitCode, const std::string& message)
      : std::runtime_error(message), exitCode_(exitCode) {}
  int exitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

[[noreturn]] inline void Fail(int exitCode, const std::string& message) {
  throw ToolError(exitCode, message);
}
[[noreturn]] inline void UsageError(const std::string& message) { Fail(kExitUsage, message); }

}  // namespace kestro_cli
