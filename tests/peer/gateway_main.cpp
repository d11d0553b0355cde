// zembrica-test-gateway: runs the test gateway as its own process for benchmarks and for
// tests of host-language packages. It prints its ports and the path of the authority
// certificate that the TLS side chains to, then echoes every message until standard input
// closes or the process is told to stop.
//
//   zembrica-test-gateway [address ...]              (default 127.0.0.1)
//   zembrica-test-gateway --scenario [address ...]
//
// With --scenario it serves the host-language tests instead: logons with ZB2 (user alice,
// password "correct horse") or NONE, and the requests of host_scenario.h.

#include "peer/host_scenario.h"
#include "peer/test_gateway.h"
#include "peer/zb2_gateway.h"
#include "zbgss/api.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  zbpeer::GatewayOptions options;
  bool scenario = false;
  if (argc > 1 && std::string(argv[1]) == "--scenario") {
    scenario = true;
    --argc;
    ++argv;
  }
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
  std::unique_ptr<zbpeer::Zb2Gateway> zb2;
  if (scenario) {
    // The acceptor needs the security library configured, as a driver in the same process
    // would have done.
    OM_uint32 minor = 0;
    zbgss_configure(&minor, 1, nullptr, nullptr);
    std::shared_ptr<zbpeer::RequestScripts> scripts = zbpeer::hostScenarioScripts();
    zbpeer::Zb2GatewayOptions zb2Options;
    zb2Options.session.maxRequestSize = 1000000;
    zb2Options.session.maxResponseSize = 1000000;
    zb2Options.requests = [scripts](const zbpeer::ReceivedMessage& request) {
      return zbpeer::answerHostScenario(*scripts, request);
    };
    zb2 = std::make_unique<zbpeer::Zb2Gateway>(gateway, std::move(zb2Options));
  }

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
