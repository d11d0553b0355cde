// A test gateway in a child process, so that its work counts neither in the benchmark's CPU
// times nor against its threads. The child builds a plain (non-TLS, non-recording) gateway,
// lets the caller's function install its sessions and answers, sends its port back through a
// pipe and stops when the other pipe closes: when this object ends or this process exits.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "peer/test_gateway.h"

namespace zembrica::bench {

class GatewayProcess {
public:
    explicit GatewayProcess(const std::function<void(zbpeer::TestGateway&)>& install) {
        int portPipe[2];
        int stopPipe[2];
        if (::pipe(portPipe) != 0) return;
        if (::pipe(stopPipe) != 0) {
            ::close(portPipe[0]);
            ::close(portPipe[1]);
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::close(portPipe[0]);
            ::close(stopPipe[1]);
            zbpeer::GatewayOptions options;
            options.record = false;
            options.tls = false;
            zbpeer::TestGateway gateway(options);
            install(gateway);
            const uint16_t p = gateway.plainPort();
            (void)!::write(portPipe[1], &p, sizeof p);
            char byte;
            while (::read(stopPipe[0], &byte, 1) > 0) {
            }
            gateway.stop();
            ::_exit(0);
        }
        ::close(portPipe[1]);
        ::close(stopPipe[0]);
        stopWrite = stopPipe[1];
        if (pid < 0 || ::read(portPipe[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(portPipe[0]);
    }
    ~GatewayProcess() {
        if (stopWrite >= 0) ::close(stopWrite);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    pid_t pid = -1;
    uint16_t port = 0;  // 0 when the child could not be started

private:
    int stopWrite = -1;
};

}  // namespace zembrica::bench
