/*
 * Runs scripted upload exchanges for the test gateway. answer catches Start messages whose request
 * text was registered with add, opens a Pending entry keyed by request number and sends the first
 * elicitation. answerElicit then checks each Elicit chunk, records it in an Upload, and replies
 * with the received parcel, the next step's elicitation or the closing parcels. All other traffic
 * goes to the RequestScripts. One mutex guards the registered responses, the pending entries and
 * the finished uploads, because install shares one instance across three gateway scripts.
 */
#include "peer/elicit_scripts.h"

namespace zbpeer {

// The body is language, file type and supplied bytes, a zero byte, the name's length written by
// put16, then the name's bytes.
Bytes elicitFileParcel(const std::string& name, uint8_t language, uint8_t fileType, uint8_t supplied) {
  Bytes body{language, fileType, supplied, 0};
  put16(body, static_cast<uint16_t>(name.size()));
  append(body, textBytes(name));
  return buildParcel(kPclElicitFile, body);
}

Bytes elicitDataParcel(uint32_t token) {
  Bytes body;
  put32(body, token);
  return buildParcel(kPclElicitData, body);
}

// Registering the same text again replaces the earlier response. A Pending already running keeps
// its own shared_ptr to the old one.
void ElicitScripts::add(const std::string& text, ElicitingResponse response) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responses[text] = std::make_shared<const ElicitingResponse>(std::move(response));
}

// A pending upload is included only while its step has started but not ended, meaning uploads
// holds more entries than step. Example: at step 1 with two uploads, the second is returned.
std::vector<Upload> ElicitScripts::uploads() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Upload> all = m_finished;
  for (const auto& [number, pending] : m_pending) {
    if (pending.uploads.size() > pending.step) all.push_back(pending.uploads.back());
  }
  return all;
}

Bytes ElicitScripts::elicitationParcel(const ElicitStep& step) const {
  return step.isData ? elicitDataParcel(step.token) : elicitFileParcel(step.fileName);
}

// For Start, the last request-flavored parcel supplies the text. An unparsable body yields no
// parcels and therefore empty text. A match replaces any Pending under the same request number.
// Unmatched Starts and Continue messages fall through to m_requests, outside the lock.
Bytes ElicitScripts::answer(const ReceivedMessage& request) {
  if (request.header.kind == kElicit) return answerElicit(request);
  if (request.header.kind == kStart) {
    std::string text;
    for (const Parcel& p : splitParcels(request.body()).value_or(std::vector<Parcel>{})) {
      if (p.flavor == kPclIndicReq || p.flavor == kPclRequest) text.assign(p.data.begin(), p.data.end());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_responses.find(text);
    if (found != m_responses.end() && !found->second->steps.empty()) {
      Pending& pending = m_pending[request.header.requestNumber];
      pending = Pending{found->second, 0, {}};
      MessageHeader header;
      header.kind = kStart;
      header.sessionNumber = request.header.sessionNumber;
      header.requestNumber = request.header.requestNumber;
      return buildMessage(header, elicitationParcel(found->second->steps.front()));
    }
  }
  return m_requests->answer(request);
}

Bytes ElicitScripts::answerElicit(const ReceivedMessage& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  MessageHeader header;
  header.kind = kElicit;
  header.sessionNumber = request.header.sessionNumber;
  header.requestNumber = request.header.requestNumber;
  auto reply = [&](const Bytes& parcels) { return buildMessage(header, parcels); };

  auto found = m_pending.find(request.header.requestNumber);
  if (found == m_pending.end()) return reply(failureParcel(3130, "No upload is pending for this request."));
  Pending& pending = found->second;
  const ElicitingResponse& response = *pending.response;
  // The first chunk of a step creates its Upload, and later chunks of that step add to the same
  // one.
  if (pending.uploads.size() == pending.step) {
    Upload upload;
    upload.step = response.steps[pending.step];
    upload.requestNumber = request.header.requestNumber;
    pending.uploads.push_back(std::move(upload));
  }
  Upload& upload = pending.uploads.back();

  // One data parcel, then the end parcel on the last chunk, and nothing else.
  auto parcels = splitParcels(request.body());
  bool last = false;
  if (request.header.messageClass != kClassResponse) {
    upload.fault = "an Elicit message of class " + std::to_string(request.header.messageClass);
  } else if (!parcels || parcels->empty() || parcels->front().flavor != kPclMultipartData) {
    upload.fault = "an Elicit message without a data parcel first";
  } else if (parcels->size() > 2 || (parcels->size() == 2 && (*parcels)[1].flavor != kPclEndMultipartData) ||
             (parcels->size() == 2 && !(*parcels)[1].data.empty())) {
    upload.fault = "an Elicit message with parcels other than one data parcel and an empty end parcel";
  } else {
    const std::span<const uint8_t> data = parcels->front().data;
    upload.chunkSizes.push_back(data.size());
    upload.byteCount += data.size();
    if (response.keepData) upload.data.insert(upload.data.end(), data.begin(), data.end());
    last = parcels->size() == 2;
  }
  // On a fault the Pending stays in place, so uploads() still reports the faulty upload.
  if (!upload.fault.empty()) return reply(failureParcel(3130, "Malformed upload: " + upload.fault + "."));
  // onChunk runs for every accepted chunk, including the last, before any reply is built.
  if (response.onChunk) response.onChunk(upload);
  if (!last) return reply(buildParcel(response.receivedFlavor, {}));

  upload.ended = true;
  // Moves to the next step. With two steps, ending the first sets step to 1 and sends the second
  // elicitation.
  if (++pending.step < response.steps.size()) return reply(elicitationParcel(response.steps[pending.step]));

  Bytes closing;
  if (response.finish) {
    closing = response.finish(pending.uploads);
  } else {
    // The default closing sums every upload of the request and passes the total to
    // statementSuccess cast to 32 bits.
    uint64_t total = 0;
    for (const Upload& u : pending.uploads) total += u.byteCount;
    closing = statementSuccess(1, static_cast<uint32_t>(total), 1);
    append(closing, endStatement());
    append(closing, endRequest());
  }
  // Finished uploads move to m_finished before the Pending is erased, because found is invalid
  // after the erase.
  m_finished.insert(m_finished.end(), pending.uploads.begin(), pending.uploads.end());
  m_pending.erase(found);
  return reply(closing);
}

void ElicitScripts::install(TestGateway& gateway, std::shared_ptr<ElicitScripts> scripts) {
  for (const uint8_t kind : {kStart, kContinue, kElicit}) {
    // Each lambda holds a copy of the shared_ptr, so the scripts live as long as the gateway keeps
    // any of the three.
    gateway.setScript(kind, Script{[scripts](const ReceivedMessage& request) { return scripts->answer(request); }});
  }
}

}  // namespace zbpeer
