/*
 * Plays the database's side of a bulk export on a TestGateway, answering Connect, Start and
 * Continue requests from one shared BurstExportGateway object. answerConnect records each
 * connection's connect function and numbers the export sessions in logon order. answerStart then
 * sends bare block requests to blockReply, the prepare and run of the script's SELECT to
 * statementsReply, the BEGIN/END BURSTEXPORT texts to a plain success, and everything else to the
 * ordinary request scripts. A single mutex guards the session map, the counters, the logs of
 * requests, the no-spool cursors and the cache of encoded block replies. The script itself is only
 * read after install.
 */
#include "peer/burst_export_sessions.h"

#include <thread>

namespace zbpeer {

namespace {

// Parcel flavor of the Connect parcel: 16 bytes of partition name padded with spaces, a 4-byte
// logon sequence number, then a 2-byte connect function.
constexpr uint16_t kFlavorConnect = 88;
// Parcel flavor that carries the logon sequence number back in the reply to a function-1 Connect.
constexpr uint16_t kFlavorLsn = 89;
constexpr uint16_t kActivityNoSpool = 196;

// Reads four bytes at `at` as a big-endian unsigned value; the caller must make sure `at + 3` is
// in range.
uint32_t get32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
         static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

// Removes only trailing spaces, so a partition field "export" followed by ten spaces compares
// equal to "export".
std::string trimmedText(std::span<const uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::shared_ptr<BurstExportGateway> BurstExportGateway::install(TestGateway& gateway,
                                                                std::shared_ptr<RequestScripts> scripts,
                                                                BurstExportScript script) {
  auto self = std::make_shared<BurstExportGateway>();
  self->m_scripts = std::move(scripts);
  self->m_script = std::move(script);
  // Each script lambda holds its own shared_ptr to the gateway, so the object stays alive as long
  // as the gateway keeps the scripts.
  gateway.setScript(kConnect, Script{[self](const ReceivedMessage& request) { return self->answerConnect(request); }});
  gateway.setScript(kStart, Script{[self](const ReceivedMessage& request) { return self->answerStart(request); }});
  auto scriptsOnly = self->m_scripts;
  // Continue requests go straight to the request scripts. This lambda holds only the scripts, not
  // the export gateway.
  gateway.setScript(kContinue,
                    Script{[scriptsOnly](const ReceivedMessage& request) { return scriptsOnly->answer(request); }});
  return self;
}

Bytes BurstExportGateway::answerConnect(const ReceivedMessage& request) {
  auto parcels = splitParcels(request.body());
  std::string partition;
  uint32_t lsn = 0;
  uint16_t function = 0;
  if (parcels) {
    for (const Parcel& p : *parcels) {
      // Connect parcels shorter than 22 bytes are skipped. Without a usable parcel the function
      // stays 0 and the request gets a plain success.
      if (p.flavor != kFlavorConnect || p.data.size() < 22) continue;
      partition = trimmedText(p.data.subspan(0, 16));
      lsn = get32(p.data, 16);
      function = static_cast<uint16_t>(p.data[20] << 8 | p.data[21]);
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  SessionInfo& session = m_sessions[request.connectionIndex];
  session.connectFunction = function;
  // Function 1 gets the script's logon sequence number, which the export sessions must later send
  // back.
  if (function == 1) {
    Bytes reply = successParcel();
    Bytes body;
    put32(body, m_script.logonSequenceNumber);
    append(reply, buildParcel(kFlavorLsn, body));
    return replyTo(request, reply);
  }
  if (function == 2) {
    // The ordinal is taken before the check, so a rejected logon still uses up its number.
    // refuseExportSession and BlockRequest::exportSession count the same way.
    session.exportOrdinal = ++m_exportLogons;
    if (lsn != m_script.logonSequenceNumber || partition != "export") {
      ++m_badLogons;
      return replyTo(request, failureParcel(3032, "Export session without its control session."));
    }
    if (m_script.refuseExportSession && *m_script.refuseExportSession == session.exportOrdinal) {
      return replyTo(request, failureParcel(3032, "Connect refused."));
    }
  }
  // Any other connect function, and an export session that passes both checks, gets a bare
  // success.
  return replyTo(request, successParcel());
}

Bytes BurstExportGateway::answerStart(const ReceivedMessage& request) {
  auto parcels = splitParcels(request.body());
  SessionInfo session;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_sessions.find(request.connectionIndex);
    // Copied under the lock so that the rest of the request runs without holding it. An unknown
    // connection keeps exportOrdinal 0.
    if (found != m_sessions.end()) session = found->second;
  }
  // A block request is a bare request parcel holding the key; every other request of the
  // driver carries its text in an indicator-mode request parcel behind its options.
  if (parcels) {
    for (const Parcel& p : *parcels) {
      // This check runs before the text is looked at, so a bare request parcel is always taken as
      // a block key, whatever other parcels come with it.
      if (p.flavor == kPclRequest) return blockReply(request, session, p.data);
    }
  }
  std::string text;
  uint8_t rpo = 0;
  if (parcels) {
    for (const Parcel& p : *parcels) {
      if (p.flavor == kPclOptions && p.data.size() > 1) rpo = p.data[1];
      if (p.flavor == kPclIndicReq) text.assign(p.data.begin(), p.data.end());
    }
  }
  // Options byte 1 'S' marks a prepare of the SELECT. It is answered at once and is not logged as
  // a control text.
  if (text == m_script.selectText && rpo == 'S') return statementsReply(request, false);
  // Options byte 1 'E' marks the run of the SELECT on the control session. It is logged together
  // with the BEGIN/END texts.
  const bool select = text == m_script.selectText && rpo == 'E';
  if (select || text.starts_with("BEGIN BURSTEXPORT") || text == "END BURSTEXPORT") {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_controlTexts.push_back(text);
    }
    if (select) return statementsReply(request, true);
    Bytes reply = statementSuccess(1, 0, 0);
    append(reply, endStatement());
    append(reply, endRequest());
    return replyTo(request, reply);
  }
  return m_scripts->answer(request);
}

Bytes BurstExportGateway::statementsReply(const ReceivedMessage& request, bool select) {
  Bytes reply;
  // Statement numbers follow the script's positions. If statement 1 is not prepared, the prepare
  // reply starts at number 2, while the SELECT reply lists every statement.
  for (size_t k = 0; k < m_script.statements.size(); ++k) {
    const ExportStatement& s = m_script.statements[k];
    if (!select && !s.prepared) continue;
    const uint16_t number = static_cast<uint16_t>(k + 1);
    if (select) {
      // The SELECT reply reports each statement's block count as its row count. For example, three
      // blocks give a count of 3.
      append(reply, statementSuccess(number, static_cast<uint32_t>(s.blocks.size()),
                                     m_script.noSpool ? kActivityNoSpool : 1));
    } else {
      append(reply, statementSuccess(number, 0, s.preparedActivityType));
    }
    append(reply, statementInfo(s.columns));
    append(reply, endStatement());
  }
  append(reply, endRequest());
  return replyTo(request, reply);
}

Bytes BurstExportGateway::blockReply(const ReceivedMessage& request, const SessionInfo& session,
                                     std::span<const uint8_t> key) {
  BlockRequest decoded;
  decoded.exportSession = session.exportOrdinal;
  decoded.keyLength = key.size();
  // Only 4-byte keys (statement) and 8-byte keys (statement, block) are decoded. Any other length
  // leaves statement 0 and gets error 3706. Every request is logged before it is checked.
  if (key.size() == 4 || key.size() == 8) decoded.statement = get32(key, 0);
  if (key.size() == 8) decoded.block = get32(key, 4);
  const ExportBlock* block = nullptr;
  const ExportStatement* statement = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blockRequests.push_back(decoded);
    if (decoded.statement >= 1 && decoded.statement <= m_script.statements.size()) {
      statement = &m_script.statements[decoded.statement - 1];
      // Without spool, a 4-byte key takes the next block from a cursor kept per statement. That
      // cursor is shared by all sessions, so the blocks go out in arrival order across sessions.
      if (key.size() == 4 && m_script.noSpool) {
        size_t& next = m_nextNoSpoolBlock[decoded.statement];
        if (next < statement->blocks.size()) block = &statement->blocks[next++];
      } else if (key.size() == 8 && decoded.block >= 1 && decoded.block <= statement->blocks.size()) {
        block = &statement->blocks[decoded.block - 1];
      }
    }
  }
  if (m_script.reverseReplies && key.size() == 8 && decoded.block >= 1) {
    // The pass holds one block per session in use; its first block's reply leaves last.
    const uint64_t inPass = static_cast<uint64_t>(session.exportOrdinal);
    // The delay is replyDelayStep × (8 − ordinal, capped at 8). With the 15 ms default, session 1
    // waits 105 ms, session 3 waits 75 ms, and session 8 or higher does not wait.
    std::this_thread::sleep_for(m_script.replyDelayStep * static_cast<int>(8 - std::min<uint64_t>(inPass, 8)));
  }
  // In no-spool mode, a valid statement without a block, whether the cursor is used up or an
  // 8-byte key is out of range, falls through to 9112 instead of 3706.
  if (statement == nullptr || (block == nullptr && !m_script.noSpool)) {
    return replyTo(request, failureParcel(3706, "No such block."));
  }
  if (block == nullptr) return replyTo(request, failureParcel(9112, "No more blocks for this session."));
  std::shared_ptr<const Bytes> parcels;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cache is keyed by the block's address, which stays fixed because m_script does not
    // change after install. Each block is encoded once and the same bytes are reused for every
    // later request.
    std::shared_ptr<const Bytes>& cached = m_encodedBlocks[block];
    if (!cached) {
      Bytes reply = statementSuccess(static_cast<uint16_t>(decoded.statement), static_cast<uint32_t>(block->size()), 1);
      for (const ExportRow& row : *block) append(reply, record(statement->columns, row));
      append(reply, endStatement());
      append(reply, endRequest());
      cached = std::make_shared<const Bytes>(std::move(reply));
    }
    parcels = cached;
  }
  // The reply is built after the lock is released. The shared_ptr keeps the cached bytes alive in
  // the meantime.
  return replyTo(request, *parcels);
}

std::vector<BlockRequest> BurstExportGateway::blockRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blockRequests;
}

std::vector<std::string> BurstExportGateway::controlTexts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_controlTexts;
}

int BurstExportGateway::exportLogons() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exportLogons;
}

int BurstExportGateway::badLogons() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_badLogons;
}

std::vector<ExportRow> BurstExportGateway::rowsOf(size_t statement) const {
  std::vector<ExportRow> rows;
  // at() throws std::out_of_range when the statement index is too large. The index counts from 0,
  // unlike the statement numbers on the wire.
  for (const ExportBlock& block : m_script.statements.at(statement).blocks) {
    rows.insert(rows.end(), block.begin(), block.end());
  }
  return rows;
}

}  // namespace zbpeer
