// Names of the numbers the database puts on parcels, messages, statements and metadata
// items, for log lines, error texts and metadata. Each table is a fixed list indexed by
// number; nameOf() answers "unknown" for an empty slot or an index outside the table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace zembrica {

// Every parcel flavor the protocol names, as X(number, name). The number is the cooked
// flavor (bit 15, the long-header mark, cleared).
#define ZB_PARCEL_FLAVORS(X) \
    X(1, PCLREQUEST) \
    X(2, PCLRUNSTARTUP) \
    X(3, PCLDATA) \
    X(4, PCLRESP) \
    X(5, PCLKEEPRESP) \
    X(6, PCLABORT) \
    X(7, PCLCANCEL) \
    X(8, PCLSUCCESS) \
    X(9, PCLFAILURE) \
    X(10, PCLRECORD) \
    X(11, PCLENDSTATEMENT) \
    X(12, PCLENDREQUEST) \
    X(13, PCLFMREQ) \
    X(14, PCLFMRUNSTARTUP) \
    X(15, PCLVALUE) \
    X(16, PCLNULLVALUE) \
    X(17, PCLOK) \
    X(18, PCLFIELD) \
    X(19, PCLNULLFIELD) \
    X(20, PCLTITLESTART) \
    X(21, PCLTITLEEND) \
    X(22, PCLFORMATSTART) \
    X(23, PCLFORMATEND) \
    X(24, PCLSIZESTART) \
    X(25, PCLSIZEEND) \
    X(26, PCLSIZE) \
    X(27, PCLRECSTART) \
    X(28, PCLRECEND) \
    X(29, PCLPROMPT) \
    X(30, PCLENDPROMPT) \
    X(31, PCLREWIND) \
    X(32, PCLNOP) \
    X(33, PCLWITH) \
    X(34, PCLPOSITION) \
    X(35, PCLENDWITH) \
    X(36, PCLLOGON) \
    X(37, PCLLOGOFF) \
    X(38, PCLRUN) \
    X(39, PCLRUNRESP) \
    X(40, PCLUCABORT) \
    X(41, PCLHOSTSTART) \
    X(42, PCLCONFIG) \
    X(43, PCLCONFIGRESP) \
    X(44, PCLSTATUS) \
    X(45, PCLIFPSWITCH) \
    X(46, PCLPOSSTART) \
    X(47, PCLPOSEND) \
    X(48, PCLBULKRESP) \
    X(49, PCLERROR) \
    X(50, PCLDATE) \
    X(51, PCLROW) \
    X(52, PCLHUTCREDBS) \
    X(53, PCLHUTDBLK) \
    X(54, PCLHUTDELTBL) \
    X(55, PCLHUTINSROW) \
    X(56, PCLHUTRBLK) \
    X(57, PCLHUTSNDBLK) \
    X(58, PCLENDACCLOG) \
    X(59, PCLHUTRELKRVLK) \
    X(60, PCLHUTNOP) \
    X(61, PCLHUTBLD) \
    X(62, PCLHUTBLDRSP) \
    X(63, PCLHUTGETDDT) \
    X(64, PCLHUTGETDDTRSP) \
    X(65, PCLHUTIDx) \
    X(66, PCLHUTIDxRsp) \
    X(67, PCLFIELDSTATUS) \
    X(68, PCLINDICDATA) \
    X(69, PCLINDICREQ) \
    X(70, PCLINDSTATREQ) \
    X(71, PCLDATAINFO) \
    X(72, PCLIVRUNSTARTUP) \
    X(73, PCLHUTRECVY) \
    X(74, PCLHUTRECVYRSP) \
    X(75, PCLHUTAEN) \
    X(76, PCLHUTAENRSP) \
    X(77, PCLHUTEVT) \
    X(78, PCLHUTUEV) \
    X(79, PCLHUTMED) \
    X(80, PCLCLEANUP) \
    X(81, PCLHUTSTBL) \
    X(82, PCLHUTSTBLRSP) \
    X(83, PCLHUTBKDN) \
    X(84, PCLHUTBKDNRSP) \
    X(85, PCLOPTIONS) \
    X(86, PCLPREPINFO) \
    X(87, PCLIMPLOGON) \
    X(88, PCLCONNECT) \
    X(89, PCLLSN) \
    X(90, PCLHUTCKDMPDONE) \
    X(100, PCLASSIGN) \
    X(101, PCLASSIGNRSP) \
    X(102, PCLMATCHTAG) \
    X(103, PCLERECDATA) \
    X(104, PCLEINDDATA) \
    X(105, PCLERRORCNT) \
    X(106, PCLSESSINFO) \
    X(107, PCLSESSINFORESP) \
    X(108, PCLHUTM3FBPROC) \
    X(109, PCLHUTP90FBPROC) \
    X(110, PCLHUTM3FBSTID) \
    X(111, PCLHUTP90FBSTID) \
    X(112, PCLHUTM3CLUSTER) \
    X(113, PCLHUTP90CLUSTER) \
    X(114, PCLSESSOPT) \
    X(115, PCLVOTEREQUEST) \
    X(116, PCLVOTETERM) \
    X(117, PCLCMMT2PC) \
    X(118, PCLABRT2PC) \
    X(119, PCLFORGET) \
    X(120, PCLCURSORHOST) \
    X(121, PCLCURSORKRV) \
    X(122, PCLFLAGGER) \
    X(125, PCLPREPINFOX) \
    X(126, PCLSESSINFOX) \
    X(127, PCLSESSINFORESPX) \
    X(128, PCLMULTITSR) \
    X(129, PCLSPOPTIONS) \
    X(130, PCLSSOAUTHREQ) \
    X(131, PCLSSOAUTHRESP) \
    X(132, PCLSSOREQ) \
    X(133, PCLSSODOMAIN) \
    X(134, PCLSSORESP) \
    X(135, PCLSSOAUTHINFO) \
    X(136, PCLUSERNAMEREQ) \
    X(137, PCLUSERNAMERESP) \
    X(138, PCLXSESSINFOREQ) \
    X(139, PCLXSESSINFORESP) \
    X(140, PCLMULTIPARTDATA) \
    X(141, PCLENDMULTIPARTDATA) \
    X(142, PCLMULTIPARTINDICDATA) \
    X(143, PCLENDMULTIPARTINDICDATA) \
    X(144, PCLMULTIPARTRECORD) \
    X(145, PCLENDMULTIPARTRECORD) \
    X(146, PCLDATAINFOX) \
    X(147, PCLMUTIPARTRUNSTARTUP) \
    X(148, PCLMULTIPARTREQ) \
    X(149, PCLELICITDATAMAILBOX) \
    X(150, PCLELICITDATA) \
    X(151, PCLELICITFILE) \
    X(152, PCLELICITDATARECEIVED) \
    X(153, PCLBIGRESP) \
    X(154, PCLBIGKEEPRESP) \
    X(155, PCLHUTLOB) \
    X(156, PCLHUTLOBRSP) \
    X(157, PCLSETPOSITION) \
    X(158, PCLROWPOSITION) \
    X(159, PCLOFFSETPOSITION) \
    X(160, PCLEXTLOGON) \
    X(161, PCLDIRROLE) \
    X(162, PCLDIRPROFILE) \
    X(163, PCLAUTHINFO) \
    X(164, PCLERRORINFO) \
    X(165, PCLGTWCONFIG) \
    X(166, PCLCLIENTCONFIG) \
    X(167, PCLAUTHMECH) \
    X(168, PCLINTSP) \
    X(169, PCLSTATEMENTINFO) \
    X(170, PCLSTATEMENTINFOEND) \
    X(171, PCLRESULTSUMMARY) \
    X(172, PCLRESULTSET) \
    X(173, PCLWALFLUSH) \
    X(174, PCLWAITFLUSH) \
    X(175, PCLRESULTSETCURPOS) \
    X(176, PCLELICTDATABYNAME) \
    X(177, PCLWALFLUSH_RRR_LAST) \
    X(178, PCLWALFLUSH_RRR) \
    X(179, PCLRESULTSETSELECTION) \
    X(180, PCLLOGONFAILRSN) \
    X(186, PCLAUTHINFOEON) \
    X(189, PCLCLIENTATTRIBUTES) \
    X(190, PCLFETCHROWCOUNT) \
    X(191, PCLDATAINFOSP) \
    X(192, PCLSTMTERROR) \
    X(193, PCLHOSTSUPPORT) \
    X(194, PCLSESSIONSTATUS) \
    X(195, PCLSESSIONSTATUSRESP) \
    X(196, PCLCONTINUECONTEXT) \
    X(197, PCLCONTROLDATASTART) \
    X(198, PCLCONTROLDATAEND) \
    X(199, PCLCORRELATIONTAG) \
    X(200, PCLRECOVERABLEPROTOCOL) \
    X(201, PCLREDRIVE) \
    X(202, PCLACKREQUESTED) \
    X(203, PCLOVERRIDEDBGENVALUES) \
    X(204, PCLREDRIVESUPPORTED) \
    X(205, PCLSTMTSTATUS) \
    X(206, PCLSECURITYPOLICY) \
    X(207, PCLPROXYSECURITYPOLICY) \
    X(208, PCLSECURITYUSED) \
    X(209, PCLMESSAGEAUDITINFO) \
    X(210, PCLGTWHOSTGROUP) \
    X(211, PCLPROXYCONFIG) \
    X(212, PCLSECUREATTRIBUTE) \
    X(213, PCLCONTROLDATASUPPORTEDBYDBS) \
    X(214, PCLRECOVERABLENPSUPPORTED) \
    X(215, PCLINLINELOBRESPONSE)

// Parcel flavors by name, for code that builds or recognises parcels.
namespace flavor {
#define ZB_DEFINE_FLAVOR(number, name) inline constexpr uint16_t name = number;
ZB_PARCEL_FLAVORS(ZB_DEFINE_FLAVOR)
#undef ZB_DEFINE_FLAVOR
}  // namespace flavor

// Message classes (byte 1 of the header, bit 7 cleared).
namespace message_class {
inline constexpr uint8_t Request = 1;
inline constexpr uint8_t Response = 2;
}  // namespace message_class

// Message kinds (byte 2 of the header).
namespace message_kind {
inline constexpr uint8_t Assign = 1;
inline constexpr uint8_t Reassign = 2;
inline constexpr uint8_t Connect = 3;
inline constexpr uint8_t Reconnect = 4;
inline constexpr uint8_t Start = 5;
inline constexpr uint8_t Continue = 6;
inline constexpr uint8_t Abort = 7;
inline constexpr uint8_t Logoff = 8;
inline constexpr uint8_t Test = 9;
inline constexpr uint8_t Config = 10;
inline constexpr uint8_t AuthMethods = 11;
inline constexpr uint8_t SSO = 12;
inline constexpr uint8_t Elicit = 13;
inline constexpr uint8_t ElicitStartResp = 14;
inline constexpr uint8_t MessageReceived = 15;
}  // namespace message_kind

using NameTable = std::span<const std::string_view>;

extern const std::array<std::string_view, 216> FLAVOR;          // by cooked parcel flavor
extern const std::array<std::string_view, 3> MESSAGE_CLASS;     // by message class
extern const std::array<std::string_view, 16> MESSAGE_KIND;     // by message kind
extern const std::array<std::string_view, 251> ACTIVITY;        // by statement activity type
extern const std::array<std::string_view, 6> LAYOUT_TYPE;       // by metadata item layout
extern const std::array<std::string_view, 9> CONTENT_TYPE;      // by metadata item content

// The table's entry at index, or "unknown" when the index lies outside the table or the
// entry is empty. The text is static.
std::string_view nameOf(NameTable table, uint64_t index);

std::string_view MessageKind(uint64_t kind);
std::string_view MessageClass(uint64_t messageClass);

// Name of a parcel flavor as found in a parcel header: bit 15 is cleared first.
std::string_view flavorName(uint16_t flavor);

}  // namespace zembrica
