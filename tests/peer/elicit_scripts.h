// Scripted elicitations for the test gateway: a request whose text is registered here is
// answered first with ELICITFILE or ELICITDATA parcels, one step after another. The driver's
// uploads (Elicit messages of data parcels, the last one with the end parcel) are read with the
// gateway's own codec and kept; non-last chunks are answered with ELICITDATARECEIVED, and after
// the last upload the request gets its final response. Other requests and Continue messages go
// to the RequestScripts given at construction. Written apart from the driver's framing on
// purpose.
#pragma once

#include "peer/result_sets.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zbpeer {

enum ElicitFlavor : uint16_t {
  kPclMultipartData = 140, kPclEndMultipartData = 141, kPclElicitData = 150, kPclElicitFile = 151,
  kPclElicitDataReceived = 152,
};

// One thing the database asks for: a client file by name, or a deferred large object by token.
struct ElicitStep {
  static ElicitStep file(std::string name) { return {false, std::move(name), 0}; }
  static ElicitStep data(uint32_t token) { return {true, "", token}; }

  bool isData = false;
  std::string fileName;
  uint32_t token = 0;
};

// What the driver sent for one step.
struct Upload {
  ElicitStep step;
  uint32_t requestNumber = 0;       // of the Start message the step answers
  std::vector<size_t> chunkSizes;   // the body length of each message's data parcel
  Bytes data;                       // the data parcels' bodies joined (kept unless counting only)
  uint64_t byteCount = 0;           // the bodies' total length
  bool ended = false;               // the last message carried the end parcel
  std::string fault;                // what was wrong with a message ("" when nothing)
};

struct ElicitingResponse {
  std::vector<ElicitStep> steps;
  // The parcels of the final response, given this request's uploads. Unset: success with the
  // uploaded byte count as activity count, end of statement, end of request.
  std::function<Bytes(const std::vector<Upload>&)> finish = {};
  // The parcel that answers a chunk before the last (a fault when it is not ELICITDATARECEIVED).
  uint16_t receivedFlavor = kPclElicitDataReceived;
  // Keep the uploaded bytes; benchmarks only count them.
  bool keepData = true;
  // Runs after each chunk is read, before it is answered (a test may change the file here).
  std::function<void(const Upload&)> onChunk = {};
};

class ElicitScripts {
 public:
  explicit ElicitScripts(std::shared_ptr<RequestScripts> requests) : m_requests(std::move(requests)) {}

  // The elicitations of a request by its exact text (as sent in the request parcel).
  void add(const std::string& text, ElicitingResponse response);
  // Every finished upload, in order, and the one in progress (when a request ended early).
  std::vector<Upload> uploads() const;

  // Installs the Start, Continue and Elicit scripts on the gateway.
  static void install(TestGateway& gateway, std::shared_ptr<ElicitScripts> scripts);

  Bytes answer(const ReceivedMessage& request);

 private:
  struct Pending {
    std::shared_ptr<const ElicitingResponse> response;
    size_t step = 0;
    std::vector<Upload> uploads;
  };
  Bytes answerElicit(const ReceivedMessage& request);
  Bytes elicitationParcel(const ElicitStep& step) const;

  std::shared_ptr<RequestScripts> m_requests;
  mutable std::mutex m_mutex;
  std::map<std::string, std::shared_ptr<const ElicitingResponse>> m_responses;
  std::map<uint32_t, Pending> m_pending;  // by request number
  std::vector<Upload> m_finished;
};

// The parcel bodies the gateway sends, for tests that build replies themselves.
Bytes elicitFileParcel(const std::string& name, uint8_t language = 1, uint8_t fileType = 2, uint8_t supplied = 0);
Bytes elicitDataParcel(uint32_t token);

}  // namespace zbpeer
