// The database's side of a bulk export for the test gateway, with its own codec: the prepare
// reply of the application's SELECT, the control session (BEGIN BURSTEXPORT with or without
// WITH NO SPOOL, the SELECT reply giving each statement's block count or the no-spool activity
// type, END BURSTEXPORT) and the export sessions, which must log on with the control session's
// logon sequence number and the export partition, and answer each block request by decoding
// its key. Without spool a session hands out the statement's blocks in turn and answers error
// 9112 once none is left. Requests that are none of these go to the ordinary request scripts.
#pragma once

#include "peer/result_sets.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zbpeer {

using ExportRow = std::vector<Field>;
using ExportBlock = std::vector<ExportRow>;

struct ExportStatement {
  std::vector<Column> columns;
  std::vector<ExportBlock> blocks;
  // The activity type the prepare reply gives (1 is a SELECT).
  uint16_t preparedActivityType = 1;
  // Described by the prepare reply; a statement that is not appears only in the SELECT's reply.
  bool prepared = true;
};

struct BurstExportScript {
  // The request text of the SELECT as the driver sends it (escape functions removed).
  std::string selectText;
  std::vector<ExportStatement> statements;
  // The database accepts BEGIN BURSTEXPORT WITH NO SPOOL and runs the SELECT without spool.
  bool noSpool = false;
  // Replies to the block requests of one pass leave in reverse order of the sessions: the
  // session of a pass's first block waits longest.
  bool reverseReplies = false;
  std::chrono::milliseconds replyDelayStep{15};
  // The Connect of this export session (counted from 1) is refused.
  std::optional<int> refuseExportSession;
  uint32_t logonSequenceNumber = 31337;
};

// One block request as the gateway decoded it.
struct BlockRequest {
  int exportSession = 0;  // counts the export sessions from 1 in the order they logged on
  size_t keyLength = 0;
  uint32_t statement = 0;
  uint64_t block = 0;     // 0 without spool
};

class BurstExportGateway {
 public:
  // Installs the Connect, Start and Continue scripts; other requests go to the scripts given.
  static std::shared_ptr<BurstExportGateway> install(TestGateway& gateway, std::shared_ptr<RequestScripts> scripts,
                                                     BurstExportScript script);

  std::vector<BlockRequest> blockRequests() const;
  std::vector<std::string> controlTexts() const;
  int exportLogons() const;
  // Export sessions whose Connect carried another logon sequence number or partition.
  int badLogons() const;
  // The rows of statement k (from 0) in block order, as the driver should deliver them.
  std::vector<ExportRow> rowsOf(size_t statement) const;

  Bytes answerConnect(const ReceivedMessage& request);
  Bytes answerStart(const ReceivedMessage& request);

 private:
  struct SessionInfo {
    uint16_t connectFunction = 0;
    int exportOrdinal = 0;
  };

  Bytes blockReply(const ReceivedMessage& request, const SessionInfo& session, std::span<const uint8_t> key);
  Bytes statementsReply(const ReceivedMessage& request, bool select);

  std::shared_ptr<RequestScripts> m_scripts;
  BurstExportScript m_script;
  mutable std::mutex m_mutex;
  std::map<int, SessionInfo> m_sessions;  // by connection index
  int m_exportLogons = 0;
  int m_badLogons = 0;
  std::vector<BlockRequest> m_blockRequests;
  std::vector<std::string> m_controlTexts;
  // Without spool: the next block each statement hands out.
  std::map<uint32_t, size_t> m_nextNoSpoolBlock;
  // The parcels of each block's reply, encoded when first asked for.
  std::map<const ExportBlock*, std::shared_ptr<const Bytes>> m_encodedBlocks;
};

}  // namespace zbpeer
