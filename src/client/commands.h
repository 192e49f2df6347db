// The client's subcommands, each from parsed options to an exit status (options.h). Messages
// go to standard error, results to standard output.
// Thread rules: call from main's thread, after the InterruptWatcher is made.
#pragma once

#include "client/options.h"

namespace jprov::client {

int RunCapabilities(const ConnectOptions& conn, OutputFormat output);
int RunAnalyze(const ConnectOptions& conn, const AnalyzeOptions& opts);
int RunDeps(const ConnectOptions& conn, const DepsOptions& opts);

}  // namespace jprov::client
