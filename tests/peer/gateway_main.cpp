// zembrica-test-gateway: runs the test gateway as its own process for benchmarks and for
// tests of host-language packages. It prints its ports and the path of the authority
// certificate that the TLS side chains to, then echoes every message until standard input
// closes or the process is told to stop.
//
//   zembrica-test-gateway [address ...]     (default 127.0.0.1)

#include "peer/test_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  zbpeer::GatewayOptions options;
  if (argc > 1) options.addresses.assign(argv + 1, argv + argc);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by the gateway's threads

  zbpeer::TempDir dir;
  const auto& pki = zbpeer::TestPki::instance();
  std::string rootFile = dir.write("root.pem", pki.root.pem());
  zbpeer::TestGateway gateway(options);

  std::cout << "plain_port=" << gateway.plainPort() << "\n"
            << "tls_port=" << gateway.tlsPort() << "\n"
            << "root_ca=" << rootFile << std::endl;

  // Wait for a stop signal on its own thread of control; end of standard input also stops.
  std::thread stdinWatcher([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdinWatcher.detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  gateway.stop();
  return 0;
}
