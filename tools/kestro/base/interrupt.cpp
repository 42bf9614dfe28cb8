// Signal handling for writing commands.
#include "base/interrupt.h"

#include <csignal>

namespace kestro_cli {

namespace {

volatile std::sig_atomic_t received = 0;
struct sigaction previousInt {};
struct sigaction previousTerm {};
struct sigaction previousXfsz {};

extern "C" void OnStopSignal(int signo) { received = signo; }

void Install(int signo, struct sigaction& previous) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Reads restart, so no line is cut short by the signal; the handler is reset once it has
  // run, so a second signal ends the process the usual way.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(signo, &action, &previous);
}

}  // namespace

StopSignals::StopSignals() {
  received = 0;
  Install(SIGINT, previousInt);
  Install(SIGTERM, previousTerm);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &previousXfsz);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGXFSZ, &previousXfsz, nullptr);
}

bool StopRequested() { return received != 0; }

bool StopSignals::requested() const { return received != 0; }
int StopSignals::signal() const { return received; }
int StopSignals::exitCode() const { return 128 + received; }
const char* StopSignals::name() const {
  return received == SIGINT ? "SIGINT" : received == SIGTERM ? "SIGTERM" : "a signal";
}

}  // namespace kestro_cli
