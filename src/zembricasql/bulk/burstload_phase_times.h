// Where the CPU time of a BurstLoad execution goes, phase by phase. The shipped library
// compiles every phase scope to nothing. The BurstLoad benchmark compiles the execution sources
// once more with ZB_BURSTLOAD_PHASE_TIMES defined, in place of the library's objects, and
// defines burstLoadPhaseEnter and burstLoadPhaseLeave, which read the thread's CPU clock.
#pragma once

namespace zembrica {

enum class burstLoadPhase {
    conversion,    // validating and converting bound values; reading and converting a CSV segment
    dealing,       // dealing the converted rows to the load sessions
    sendRequest,   // a load session's data request: request object, parcels, socket send
    receiveReply,  // a load session's reply: request object, socket receive, reply parcels
};

#ifdef ZB_BURSTLOAD_PHASE_TIMES

void burstLoadPhaseEnter(burstLoadPhase phase);
void burstLoadPhaseLeave(burstLoadPhase phase);

class burstLoadPhaseScope {
public:
    explicit burstLoadPhaseScope(burstLoadPhase phase) : m_phase(phase) { burstLoadPhaseEnter(phase); }
    ~burstLoadPhaseScope() { burstLoadPhaseLeave(m_phase); }
    burstLoadPhaseScope(const burstLoadPhaseScope&) = delete;
    burstLoadPhaseScope& operator=(const burstLoadPhaseScope&) = delete;

private:
    burstLoadPhase m_phase;
};

#else

class burstLoadPhaseScope {
public:
    explicit burstLoadPhaseScope(burstLoadPhase) {}
};

#endif

}  // namespace zembrica
