// The scripted scenario that the host-language tests (C, Node.js, R) run through the exported
// interface against the gateway program: two result sets that cover every value tag, a request
// that answers with its own bound values (one row per parameter set, so a batch comes back
// whole), and a failing request. Written with the gateway's own codec, which also reads the
// bound values.
#pragma once

#include "peer/result_sets.h"

#include <memory>

namespace zbpeer {

// Request texts of the scenario.
inline constexpr const char* kScenarioEveryType = "select every type";
inline constexpr const char* kScenarioEcho = "select bound values";
inline constexpr const char* kScenarioFail = "select from missing";

// The scripts of the scenario's fixed requests.
std::shared_ptr<RequestScripts> hostScenarioScripts();

// Answers a clear Start or Continue request of the scenario: the echo request from its data
// parcels, everything else through the scripts.
Bytes answerHostScenario(RequestScripts& scripts, const ReceivedMessage& clearRequest);

}  // namespace zbpeer
