// Stopping a writing command at a record boundary. While a StopSignals is alive, SIGINT and
// SIGTERM only set a flag that the command's loop reads between records, so it closes the file
// block (a plain open is then exact) and says how far it got; a second signal ends the process
// at once. A full file system raises SIGXFSZ on some writes; it is ignored so that the write
// fails with an error the command can report instead of killing the process.
#pragma once

namespace kestro_cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const;  // a signal came
  int signal() const;      // which (0 when none)
  int exitCode() const;    // 128 + the signal, as a shell reports a process it ended
  const char* name() const;
};

// A stop signal came while a StopSignals is alive (for reads that wait on input).
bool StopRequested();

}  // namespace kestro_cli
