/*
 * Builds the client-configuration request, sends it as a Config message on one socket and takes in
 * the gateway's reply. configMessageHandshake makes the parcel, wraps it in a request message,
 * waits for the answer and passes it to processConfigResponse. That function requires the reply's
 * first parcel to be the Config Response and stores the parsed config on the connection. It then
 * walks every parcel, storing gateway configuration and handing authentication mechanisms to the
 * security adapter. The first failure returns at once, and whatever was already stored stays on
 * the connection.
 */
#include "zembricasql/connect/handshake.h"

#include <mutex>

#include "platform/byte_reader.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {

namespace {

// Serialises the adapter's intake of mechanism announcements across the process.
std::mutex mutexAppendMech;

// A client-configuration feature: id, length of the data alone, the data.
void makeFeature(ByteWriter& out, uint16_t id, std::span<const uint8_t> data) {
    // Two 16-bit fields come before the data: a one-byte feature such as kOne takes five bytes,
    // and an empty one takes four.
    out.writeU16(id);
    out.writeU16(static_cast<uint16_t>(data.size()));
    out.writeBytes(data);
}

}  // namespace

std::vector<uint8_t> makeClientConfigParcel() {
    static constexpr uint8_t kFeature2[] = {0x0E, 0x0A, 0x00, 0x01};
    static constexpr std::string_view kClientVersion = "QMW 15.00.00";
    static constexpr uint8_t kOne[] = {0x01};
    std::vector<uint8_t> body;
    ByteWriter out(body);
    // A leading 32-bit 1 comes before the features, which follow in the order written below.
    out.writeU32(1);
    makeFeature(out, 2, kFeature2);
    makeFeature(out, 1, std::span(reinterpret_cast<const uint8_t*>(kClientVersion.data()), kClientVersion.size()));
    makeFeature(out, 4, {});
    makeFeature(out, 8, kOne);
    makeFeature(out, 11, kOne);
    makeFeature(out, 14, {});
    makeFeature(out, 15, {});
    return makeParcel(flavor::PCLCLIENTCONFIG, {ByteView(body)});
}

Error configMessageHandshake(zembricaConnection& con, const std::shared_ptr<Socket>& socket) {
    const std::vector<uint8_t> parcel = makeClientConfigParcel();
    const std::vector<uint8_t> request =
        makeMessage(con, message_class::Request, message_kind::Config, 0, {ByteView(parcel)});
    // A send or receive failure is returned unchanged, and the reply is then never parsed.
    Result<std::vector<uint8_t>> response = socketSendAndReceive(con, socket, request);
    if (!response.ok()) return response.error();
    return processConfigResponse(con, response.value());
}

Error processConfigResponse(zembricaConnection& con, std::span<const uint8_t> message) {
    Result<ParcelList> walked = getParcelHeadersFromMessage(con, message);
    // A failed walk, an empty list and a wrong first parcel all give the same driver error, so the
    // walk's own error is dropped.
    if (!walked.ok() || walked.value().empty() || cookedParcelFlavor(walked.value().front()) != flavor::PCLCONFIGRESP) {
        return con.makeDriverError(Error(), "The Zembrica Database did not provide the expected Config Response parcel");
    }
    const ParcelList& parcels = walked.value();

    Result<config> parsed = parseConfigResponse(con, constrainedParcelBody(parcels.front()));
    if (!parsed.ok()) return parsed.error();
    // The config is stored before the loop, so it stays in place even when a later parcel fails.
    con.m_config = std::move(parsed.value());

    const uint32_t logMask = static_cast<uint32_t>(con.m_params.M_uLog);
    for (size_t i = 0; i < parcels.size(); ++i) {
        // Each parcel is cut to its declared length but never past the bytes present: declared 40
        // with 32 present keeps 32.
        const ByteView parcel = parcels[i].first(std::min<size_t>(parcelLength(parcels[i]), parcels[i].size()));
        const uint16_t cooked = cookedParcelFlavor(parcel);
        if (con.hasDebugLog()) {
            debugLog("Parcel {} of {} {} {}", i + 1, parcels.size(), flavorName(cooked), cooked);
        }
        if (cooked == flavor::PCLGTWCONFIG) {
            Result<gtwConfig> gateway = parseGtwConfig(con, parcel);
            if (!gateway.ok()) return gateway.error();
            con.m_gtwConfig = std::move(gateway.value());
        } else if (cooked == flavor::PCLAUTHMECH) {
            uint32_t reason = 0;
            uint32_t status = 0;
            {
                // The lock covers only the adapter call; a nonzero status becomes a security error
                // that carries the reason.
                std::lock_guard<std::mutex> lock(mutexAppendMech);
                status = securityAdapter()->gss_append_common_mechs_list(&con.m_pSecurity, logMask, reason, parcel);
            }
            if (status != 0) return con.makeSecurityError("gss_append_common_mechs_list", status, reason);
            if (con.hasDebugLog()) debugLog("gss_append_common_mechs_list SUCCESS");
        }
    }
    return Error();
}

}  // namespace zembrica
