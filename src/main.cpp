// Entry of the Java provider: flags, the logger, the provider object, the gRPC service.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/flags.h"
#include "core/log.h"
#include "java/provider.h"
#include "provider/server.h"

using namespace jprov;

int main(int argc, char** argv) {
  core::FlagSet flags(argc > 0 ? argv[0] : "java-provider");
  int64_t* port = flags.Int("port", 0, "Port must be set");
  std::string* socket = flags.String("socket", "", "Socket to be used");
  int64_t* logLevel = flags.Int("log-level", 5, "Level to log");
  std::string* name = flags.String("name", "java", "name of the lsp to be used in rules");
  int64_t* contextLines = flags.Int("contxtLines", 10, "lines of context for the code snippet");
  std::string* certFile = flags.String("certFile", "", "Path to the cert file");
  std::string* keyFile = flags.String("keyFile", "", "Path to the key file");
  std::string* secretKey = flags.String("secretKey", "", "Secret Key value");
  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  auto sink = std::make_shared<core::LogSink>(stdout, static_cast<int>(*logLevel));
  core::Logger log = core::Logger(sink).named("java-provider");

  auto client = java::NewJavaProvider(log, *name, static_cast<int>(*contextLines),
                                      static_cast<int>(*logLevel), provider::Config{});

  if (socket->empty() && *port == 0) {
    log.error(core::Error::New("no serving location"), "port or socket must be set.");
    std::exit(2);
  }

  auto srv = provider::NewServer(client, *port, *certFile, *keyFile, *secretKey, *socket, log);
  if (auto err = srv->Start(core::Context::Background())) {
    // A start that fails must not end silently: say why and leave a non-zero status.
    log.error(err, "unable to start the server");
    return 1;
  }
  return 0;
}
