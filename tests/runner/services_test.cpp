// The system services through the game's imports: the rows of each fixed
// answer, the id counter, user and system parameters, the network and
// network-service answers, and PlayGo from "playgo-chunk.dat" fixtures
// (valid, short, claiming no chunks, missing).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "family_call.h"
#include "runner/file.h"
#include "runner/services.h"

namespace services_test {
namespace {

// Calls the system-service imports by name, giving bound the signature each test needs, and
// compares return codes, output buffers and printed lines. Code turns the unsigned hexadecimal
// error codes into the signed values the calls return. Buffers are often filled with a marker such
// as 0xAA or 9 first, which shows both what a call wrote and where it stopped. The services keep
// state for the whole process: an id counter shared between families, a network errno, and a user
// event handed out once. The PlayGo tests share a temporary game folder and go through writing the
// chunk file, initialising, opening, querying and closing.
constexpr int32_t Code(uint32_t code) { return static_cast<int32_t>(code); }

TEST(Services, EveryRowIsReachedByItsImport) {
  ExpectEveryRowReached(services_table(), services_table_size());
}

// Rows that take no look at their arguments, by answer.
TEST(Services, FixedAnswerRows) {
  // The names are grouped by the answer they must give. They are called through a signature
  // without parameters, so a name belongs here only if its function ignores its arguments; one
  // that read a pointer would pick up whatever the registers held.
  const struct {
    int32_t answer;
    std::vector<const char *> rows;
  } groups[] = {
      {0,
       {"sceSystemServiceShowDisplaySafeAreaSettings",
        "sceNetCtlInit",
        "sceNetCtlTerm",
        "sceHttpSetRecvTimeOut",
        "sceHttpSetSendTimeOut",
        "sceHttpsLoadCert",
        "sceSslTerm",
        "sceHttpTerm",
        "sceHttpDeleteTemplate",
        "sceHttpSetNonblock",
        "sceHttpSetConnectTimeOut",
        "sceHttpsEnableOption",
        "sceHttpsDisableOption",
        "sceHttpAddRequestHeader",
        "sceHttpSetRequestContentLength",
        "sceHttpDeleteConnection",
        "sceHttpDeleteRequest",
        "sceHttpAbortWaitRequest",
        "sceHttpDestroyEpoll",
        "sceHttpSetEpoll",
        "sceHttpUnsetEpoll",
        "sceNpUnregisterStateCallback",
        "sceNpUnregisterPlusEventCallback",
        "sceNpCheckCallback",
        "sceNpSetNpTitleId",
        "sceNpNotifyPlusFeature",
        "sceNpSetContentRestriction",
        "sceNpDeleteRequest",
        "sceNpAbortRequest",
        "sceNpAuthDeleteRequest",
        "sceNpLookupDeleteTitleCtx",
        "sceNpLookupDeleteRequest",
        "sceNpLookupAbortRequest",
        "sceNpScoreDeleteNpTitleCtx",
        "sceNpScoreDeleteRequest",
        "sceNpScoreAbortRequest",
        "sceNpWebApiTerminate",
        "sceNpWebApiDeleteRequest",
        "sceNpWebApiAbortRequest",
        "sceNpWebApiDeleteContext",
        "sceNpWebApiDeletePushEventFilter",
        "sceNpWebApiUnregisterPushEventCallback",
        "sceNpMatching2ContextStop",
        "sceNpMatching2DestroyContext",
        "sceNpMatching2RegisterContextCallback",
        "sceNpMatching2RegisterLobbyEventCallback",
        "sceNpMatching2RegisterRoomEventCallback",
        "sceNpMatching2RegisterSignalingCallback",
        "sceNpMatching2SetDefaultRequestOptParam",
        "sceNpSignalingDeleteContext",
        "sceNpSignalingDeactivateConnection",
        "sceNpScoreSetPlayerCharacterId",
        "sceVoiceDeletePort",
        "sceVoiceConnectIPortToOPort",
        "sceVoiceDisconnectIPortFromOPort",
        "sceVoiceStart",
        "sceVoiceStop",
        "sceNpMatching2Initialize",
        "sceNpMatching2Terminate",
        "sceNpSignalingInitialize",
        "sceNpSignalingTerminate",
        "sceMouseInit",
        "sceVoiceInit",
        "sceVoiceEnd",
        "sceUserServiceTerminate",
        "sceSystemServiceDisableMusicPlayer",
        "sceNetInit",
        "sceNetTerm",
        "sceNetPoolDestroy",
        "sceNetEpollDestroy",
        "sceNetResolverDestroy",
        "sceNetCtlCheckCallback",
        "sceNetCtlUnregisterCallback",
        "sceNpTrophyRegisterContext",
        "sceVoiceWriteToIPort",
        "sceMouseClose",
        "sceNpRegisterGamePresenceCallback"}},
      {Code(0x80550006),
       {"sceNpGetAccountCountry",
        "sceNpGetOnlineId",
        "sceNpGetNpId",
        "sceNpCheckNpAvailability",
        "sceNpGetParentalControlInfo",
        "sceNpCheckPlus",
        "sceNpGetGamePresenceStatus",
        "sceNpAuthGetAuthorizationCode",
        "sceNpLookupNpId",
        "sceNpWebApiCreateContext",
        "sceNpWebApiCreateRequest",
        "sceNpWebApiSendRequest",
        "sceNpWebApiReadData",
        "sceNpWebApiGetHttpStatusCode",
        "sceNpWebApiGetHttpResponseHeaderValue",
        "sceNpWebApiGetHttpResponseHeaderValueLength",
        "sceNpWebApiCreatePushEventFilter",
        "sceNpWebApiRegisterPushEventCallback",
        "sceNpWebApiUtilityParseNpId",
        "sceNpMatching2ContextStart",
        "sceNpMatching2CreateJoinRoom",
        "sceNpMatching2JoinRoom",
        "sceNpMatching2LeaveRoom",
        "sceNpMatching2SearchRoom",
        "sceNpMatching2GetServerId",
        "sceNpMatching2GetWorldInfoList",
        "sceNpMatching2GetLobbyInfoList",
        "sceNpMatching2JoinLobby",
        "sceNpMatching2LeaveLobby",
        "sceNpMatching2GrantRoomOwner",
        "sceNpMatching2KickoutRoomMember",
        "sceNpMatching2SetRoomDataExternal",
        "sceNpMatching2SetRoomDataInternal",
        "sceNpMatching2SetRoomMemberDataInternal",
        "sceNpMatching2SignalingGetConnectionStatus",
        "sceNpMatching2SignalingGetPingInfo",
        "sceNpSignalingActivateConnection",
        "sceNpSignalingGetConnectionStatus",
        "sceNpScoreCensorComment",
        "sceNpScoreSanitizeComment",
        "sceNpScoreGetBoardInfo",
        "sceNpScoreGetGameData",
        "sceNpScoreGetRankingByNpIdPcId",
        "sceNpScoreGetRankingByRange",
        "sceNpScoreRecordGameData",
        "sceNpScoreRecordScore",
        "sceNpMatching2CreateContext",
        "sceNpSignalingCreateContext"}},
      {Code(0x80431063),
       {"sceHttpGetAllResponseHeaders", "sceHttpSendRequest", "sceHttpGetStatusCode",
        "sceHttpGetResponseContentLength", "sceHttpReadData"}},
      {Code(0x80260109), {"sceAudioInOpen", "sceAudioInInput", "sceAudioInClose"}},
      {Code(0x81100004), {"sceDiscMapIsRequestOnHDD", "sceDiscMap_8A828CAEE7EDD5E9"}},
      {Code(0x80A10004), {"sceSystemServiceReceiveEvent"}},
      {Code(0x80412108), {"sceNetCtlGetInfo"}},
  };
  size_t rows = 0;
  for (const auto &group : groups) {
    for (const char *name : group.rows) {
      EXPECT_EQ(bound<int32_t()>(name)(), group.answer) << name;
      ++rows;
    }
  }
  // The terms follow the groups in order, with the two single-row groups sharing the last 2, for
  // 137 rows in all. A name added or dropped above must be matched here.
  EXPECT_EQ(rows, 77u + 48 + 5 + 3 + 2 + 2);
  // The network is unreachable: the errno the game reads becomes 51.
  int32_t *net_errno = bound<int32_t *()>("sceNetErrnoLoc")();
  const char *unreachable[] = {"sceNetSocket",
                               "sceNetConnect",
                               "sceNetBind",
                               "sceNetListen",
                               "sceNetAccept",
                               "sceNetSend",
                               "sceNetSendto",
                               "sceNetRecv",
                               "sceNetRecvfrom",
                               "sceNetSetsockopt",
                               "sceNetGetsockopt",
                               "sceNetGetsockname",
                               "sceNetShutdown",
                               "sceNetSocketClose",
                               "sceNetSocketAbort",
                               "sceNetEpollControl",
                               "sceNetEpollWait",
                               "sceNetEpollAbort",
                               "sceNetResolverStartNtoa",
                               "sceNetResolverStartAton"};
  EXPECT_EQ(std::size(unreachable), 20u);
  // The errno is cleared before each call, so a 51 left by the previous function cannot pass for
  // this one's.
  for (const char *name : unreachable) {
    *net_errno = 0;
    EXPECT_EQ(bound<int32_t()>(name)(), Code(0x80410133)) << name;
    EXPECT_EQ(*net_errno, 51) << name;
  }
}

TEST(Services, NewIds) {
  const char *id_rows[] = {"sceSslInit",
                           "sceHttpInit",
                           "sceNpWebApiInitialize",
                           "sceHttpCreateTemplate",
                           "sceHttpCreateConnectionWithURL",
                           "sceHttpCreateRequestWithURL",
                           "sceNetPoolCreate",
                           "sceNetEpollCreate",
                           "sceNetResolverCreate",
                           "sceNpRegisterStateCallback",
                           "sceNpRegisterPlusEventCallback",
                           "sceNpCreateAsyncRequest",
                           "sceNpAuthCreateAsyncRequest",
                           "sceNpLookupCreateTitleCtx",
                           "sceNpScoreCreateRequest",
                           "sceNpLookupCreateAsyncRequest",
                           "sceNpScoreCreateNpTitleCtx",
                           "sceMouseOpen"};
  // This call only learns where the shared counter stands, since earlier tests may have used ids.
  // If it returns 10, the loop's own sceSslInit must give 11 and sceHttpInit 12, although they
  // belong to different families.
  int32_t last = bound<int32_t()>("sceSslInit")();
  for (const char *name : id_rows) {
    const int32_t id = bound<int32_t()>(name)();
    EXPECT_EQ(id, last + 1) << name;
    last = id;
  }
  // From here the return value is just a status and the new id arrives through a pointer, but it
  // still comes from the same counter.
  int32_t out = 0;
  uint32_t port = 0;
  EXPECT_EQ(bound<int32_t(void *, void *, int32_t *)>("sceNetCtlRegisterCallback")(nullptr, nullptr,
                                                                                   &out),
            0);
  EXPECT_EQ(out, ++last);
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNpTrophyCreateContext")(&out), 0);
  EXPECT_EQ(out, ++last);
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNpTrophyCreateHandle")(&out), 0);
  EXPECT_EQ(out, ++last);
  EXPECT_EQ(bound<int32_t(void *, uint32_t *)>("sceVoiceCreatePort")(nullptr, &port), 0);
  EXPECT_EQ(port, static_cast<uint32_t>(++last));
  uint64_t epoll = 0;
  EXPECT_EQ(bound<int32_t(int32_t, uint64_t *)>("sceHttpCreateEpoll")(1, &epoll), 0);
  // The epoll handle is a 64-bit value made from the next id plus 256, so id 30 would be handed
  // out as 286. last follows the counter, not the handle.
  EXPECT_EQ(epoll, static_cast<uint64_t>(++last) + 256);
  // Null outs: each family's bad-argument code.
  EXPECT_EQ(bound<int32_t(void *, void *, int32_t *)>("sceNetCtlRegisterCallback")(nullptr, nullptr,
                                                                                   nullptr),
            Code(0x80412107));
  // The families do not share a bad-argument code, so these answers cannot be merged into one.
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNpTrophyCreateContext")(nullptr), Code(0x80551604));
  EXPECT_EQ(bound<int32_t(void *, uint32_t *)>("sceVoiceCreatePort")(nullptr, nullptr),
            Code(0x8029000B));
  EXPECT_EQ(bound<int32_t(int32_t, uint64_t *)>("sceHttpCreateEpoll")(1, nullptr),
            Code(0x80431077));
}

TEST(Services, UserService) {
  auto user_name = bound<int32_t(int32_t, char *, size_t)>("sceUserServiceGetUserName");
  // Clears a name that may be set in the developer's environment, so that the built-in default is
  // what gets tested.
  unsetenv("TOVI_USER_NAME");
  char name[16];
  // The default name has six letters and needs a seventh byte for its terminator. A buffer of 6 is
  // refused outright, not filled with a shortened name.
  EXPECT_EQ(user_name(1, name, 6), Code(0x8096000A));
  EXPECT_EQ(user_name(1, name, 7), 0);
  EXPECT_STREQ(name, "Redezu");
  // User 1 is the one logged in. An unknown user and a null buffer give the same code, which
  // differs from the one for a short buffer.
  EXPECT_EQ(user_name(2, name, 16), Code(0x80960005));
  EXPECT_EQ(user_name(1, nullptr, 16), Code(0x80960005));
  // A variable that is set but empty counts as an empty name and does not bring the default back.
  // One byte is then enough, for the terminator.
  setenv("TOVI_USER_NAME", "", 1);
  EXPECT_EQ(user_name(1, name, 1), 0);
  EXPECT_STREQ(name, "");
  // The variable is read again on each call, so the new name shows up without any initialisation.
  // Four letters and a terminator fit 5 bytes exactly.
  setenv("TOVI_USER_NAME", "Nero", 1);
  EXPECT_EQ(user_name(1, name, 5), 0);
  EXPECT_STREQ(name, "Nero");
  unsetenv("TOVI_USER_NAME");

  int32_t user = 0, list[4] = {};
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceUserServiceGetInitialUser")(&user), 0);
  EXPECT_EQ(user, 1);
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceUserServiceGetInitialUser")(nullptr), Code(0x80960005));
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceUserServiceGetLoginUserIdList")(list), 0);
  // The list has four slots: the one logged-in user comes first and unused slots hold -1.
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], -1);
  EXPECT_EQ(list[3], -1);
  auto event = bound<int32_t(int32_t *)>("sceUserServiceGetEvent");
  // Filled with 7 so that both the 0 and the 1 must have been written by the call.
  int32_t record[2] = {7, 7};
  // The refused null call must not use up the event: the next call still receives it.
  EXPECT_EQ(event(nullptr), Code(0x80960005));
  EXPECT_EQ(event(record), 0);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 1);
  // The login event is delivered once per process and later calls report that nothing is pending.
  // This test therefore needs to be the first in the process to take it.
  EXPECT_EQ(event(record), Code(0x80960007));
  testing::internal::CaptureStdout();
  EXPECT_EQ(bound<int32_t(void *)>("sceUserServiceInitialize")(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: UserService initialized (user 1 logged in)\n");
}

TEST(Services, SystemParameters) {
  auto get_int = bound<int32_t(int32_t, int32_t *)>("sceSystemServiceParamGetInt");
  // Kolkata is five and a half hours ahead of UTC, so parameter 4 must be 5 * 60 + 30 = 330
  // minutes. The zone has no daylight saving time, so the result does not depend on the date of
  // the run. tzset makes the C library take up the changed variable.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  unsetenv("TOVI_LANGUAGE");
  const struct {
    int32_t id;
    int32_t value;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {1000, 1}, {4, 330}, {5, 0}, {7, 0}};
  for (const auto &c : cases) {
    // -99 is not an expected value, so a call that returns 0 without writing is noticed, even for
    // the parameters whose answer is 0.
    int32_t value = -99;
    EXPECT_EQ(get_int(c.id, &value), 0) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  // The variable replaces the answer for parameter 1, which was 1 in the table above while it was
  // unset.
  setenv("TOVI_LANGUAGE", "12", 1);
  int32_t value = 0;
  EXPECT_EQ(get_int(1, &value), 0);
  EXPECT_EQ(value, 12);
  unsetenv("TOVI_LANGUAGE");
  EXPECT_EQ(get_int(1, nullptr), Code(0x80A10003));
  // An unknown parameter ends the program with status 21 instead of returning a code, so the call
  // runs in a child process.
  EXPECT_EXIT(get_int(6, &value), testing::ExitedWithCode(21),
              "^STOP: unsupported system parameter 6\n$");

  auto get_string = bound<int32_t(int32_t, char *, size_t)>("sceSystemServiceParamGetString");
  char text[8];
  EXPECT_EQ(get_string(1, text, sizeof text), 0);
  EXPECT_STREQ(text, "PS4");
  // Unlike the user name, this string is cut to fit: 3 bytes hold two letters and the terminator,
  // and the call still succeeds. Size 0 is refused, as not even the terminator would fit.
  EXPECT_EQ(get_string(1, text, 3), 0);
  EXPECT_STREQ(text, "PS");
  EXPECT_EQ(get_string(1, text, 0), Code(0x80A10003));
  EXPECT_EQ(get_string(1, nullptr, 8), Code(0x80A10003));

  uint8_t status[16];
  memset(status, 0xAA, sizeof status);
  EXPECT_EQ(bound<int32_t(void *)>("sceSystemServiceGetStatus")(status), 0);
  // The call clears 12 bytes and must leave the thirteenth alone; writing more could run over
  // whatever a game keeps after the record.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(status[i], 0) << i;
  EXPECT_EQ(status[12], 0xAA);
  float ratio = 0;
  EXPECT_EQ(bound<int32_t(float *)>("sceSystemServiceGetDisplaySafeAreaInfo")(&ratio), 0);
  EXPECT_EQ(ratio, 1.0f);
  testing::internal::CaptureStdout();
  bound<int32_t()>("sceSystemServiceHideSplashScreen")();
  bound<int32_t()>("sceSystemServiceLaunchWebBrowser")();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Runtime: SystemService: splash screen hidden\n"
            "Runtime: SystemService: web browser request ignored (offline)\n");
}

TEST(Services, NetworkHelpers) {
  // The conversions must swap bytes, since the game runs on a little-endian processor and network
  // order is big-endian.
  EXPECT_EQ(bound<uint16_t(uint16_t)>("sceNetHtons")(0x1234), 0x3412);
  EXPECT_EQ(bound<uint16_t(uint16_t)>("sceNetNtohs")(0xABCD), 0xCDAB);
  EXPECT_EQ(bound<uint32_t(uint32_t)>("sceNetHtonl")(0x12345678u), 0x78563412u);
  EXPECT_EQ(bound<uint32_t(uint32_t)>("sceNetNtohl")(0x01020304u), 0x04030201u);
  int32_t *net_errno = bound<int32_t *()>("sceNetErrnoLoc")();
  auto pton = bound<int32_t(int32_t, const char *, void *)>("sceNetInetPton");
  auto ntop = bound<char *(int32_t, const void *, char *, uint32_t)>("sceNetInetNtop");
  uint8_t address[4] = {};
  // 1 means converted and 0 means badly formed text, as 300 does not fit in a byte. An address
  // family other than 2 is an error of its own, with a code and an errno. Here the code ends in
  // 0x16, which is 22, while the errno is 47, so neither can be worked out from the other.
  EXPECT_EQ(pton(2, "192.168.1.20", address), 1);
  EXPECT_EQ(address[0], 192);
  EXPECT_EQ(address[3], 20);
  EXPECT_EQ(pton(2, "300.1.1.1", address), 0);
  EXPECT_EQ(pton(10, "::1", address), Code(0x80410116));
  EXPECT_EQ(*net_errno, 47);
  char text[16];
  // Success returns the caller's own buffer. The text also shows that the two failed conversions
  // above left the address as it was, since it still reads 192.168.1.20.
  EXPECT_EQ(ntop(2, address, text, sizeof text), text);
  EXPECT_STREQ(text, "192.168.1.20");
  // The text needs 12 characters and a terminator, so 5 bytes are too few and the answer is null.
  EXPECT_EQ(ntop(2, address, text, 5), nullptr);
  *net_errno = 0;
  EXPECT_EQ(ntop(28, address, text, sizeof text), nullptr);
  // The errno already held 47 from the earlier failure, which is why it is reset just before this
  // call.
  EXPECT_EQ(*net_errno, 47);

  int32_t state = 9;
  EXPECT_EQ(bound<int32_t(int32_t *)>("sceNetCtlGetState")(&state), 0);
  EXPECT_EQ(state, 0);
  // The first word is the record's size, 4 words of 4 bytes, and must survive. The 9s must be
  // replaced by 0, 3 and 0.
  uint32_t nat[4] = {16, 9, 9, 9};
  EXPECT_EQ(bound<int32_t(void *)>("sceNetCtlGetNatInfo")(nat), 0);
  EXPECT_EQ(nat[0], 16u);
  EXPECT_EQ(nat[1], 0u);
  EXPECT_EQ(nat[2], 3u);
  EXPECT_EQ(nat[3], 0u);
  EXPECT_EQ(
      bound<int32_t(int32_t, void *, int32_t, int64_t)>("sceHttpWaitRequest")(1, nullptr, 0, 1000),
      0);
}

TEST(Services, NetworkServiceAndTrophies) {
  int32_t state = 0, result = 0;
  EXPECT_EQ(bound<int32_t(int32_t, int32_t *)>("sceNpGetState")(1, &state), 0);
  EXPECT_EQ(state, 1);
  // The poll itself succeeds, and the failure of the request is delivered through result, with the
  // same code the offline functions return directly. A null result is accepted, so a game may poll
  // without asking for the outcome.
  for (const char *poll : {"sceNpPollAsync", "sceNpAuthPollAsync", "sceNpLookupPollAsync"}) {
    result = 0;
    EXPECT_EQ(bound<int32_t(int32_t, int32_t *)>(poll)(1, &result), 0) << poll;
    EXPECT_EQ(result, Code(0x80550006)) << poll;
    EXPECT_EQ(bound<int32_t(int32_t, int32_t *)>(poll)(1, nullptr), 0) << poll;
  }
  uint8_t a[20] = "player-one", b[20] = "player-one";
  b[17] = 1;  // past the compared 16 bytes
  for (const char *compare : {"sceNpCmpNpId", "sceNpCmpOnlineId"}) {
    auto cmp = bound<int32_t(const void *, const void *)>(compare);
    EXPECT_EQ(cmp(a, b), 0) << compare;
    // Byte 15 is the last one compared, so a difference there must be noticed, while the one at
    // byte 17 was not.
    b[15] = 1;
    EXPECT_EQ(cmp(a, b), Code(0x80550609)) << compare;
    // Put back so that the second function in the loop also starts from equal ids.
    b[15] = 0;
    // Null has its own code, distinct from the one for ids that differ.
    EXPECT_EQ(cmp(nullptr, b), Code(0x80550003)) << compare;
  }
  testing::internal::CaptureStdout();
  int32_t platinum = 0;
  EXPECT_EQ(bound<int32_t(int32_t, int32_t, int32_t, int32_t *)>("sceNpTrophyUnlockTrophy")(
                1, 1, 12, &platinum),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: trophy 12 unlocked\n");
  // platinum started at 0, so the -1 must come from the call.
  EXPECT_EQ(platinum, -1);
  // Sized records: zeroed after the size field up to the size (9..4095 only).
  uint8_t details[64], data[64];
  memset(details, 0xAA, sizeof details);
  memset(data, 0xAA, sizeof data);
  // A size of 24 clears bytes 8 to 23 and leaves byte 24. A size of 8 covers just the size field
  // itself, so nothing is cleared and data[8] keeps its marker.
  const uint64_t size_24 = 24, size_8 = 8;
  memcpy(details, &size_24, 8);
  memcpy(data, &size_8, 8);
  EXPECT_EQ(bound<int32_t(int32_t, int32_t, void *, void *)>("sceNpTrophyGetGameInfo")(
                1, 1, details, data),
            0);
  for (int i = 8; i < 24; ++i) EXPECT_EQ(details[i], 0) << i;
  EXPECT_EQ(details[24], 0xAA);
  EXPECT_EQ(data[8], 0xAA);
  // The same buffer is now declared as 24 bytes long, so this call must clear it up to byte 23. It
  // also shows that the details pointer may be null while data is still filled.
  memcpy(data, &size_24, 8);
  EXPECT_EQ(bound<int32_t(int32_t, int32_t, int32_t, void *, void *)>("sceNpTrophyGetTrophyInfo")(
                1, 1, 3, nullptr, data),
            0);
  EXPECT_EQ(data[23], 0);
  auto unlock_state =
      bound<int32_t(int32_t, int32_t, void *, uint32_t *)>("sceNpTrophyGetTrophyUnlockState");
  uint8_t flags[16];
  memset(flags, 0xFF, sizeof flags);
  // Starts at 5 so that the reported 0 has to be written. The flags start with their bits set, and
  // the last of the 16 bytes is checked to have been cleared.
  uint32_t count = 5;
  EXPECT_EQ(unlock_state(1, 1, flags, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(flags[15], 0);
  // A context of 0, a handle of -1 and a null flag buffer are refused with one shared code.
  EXPECT_EQ(unlock_state(0, 1, flags, &count), Code(0x80551604));
  EXPECT_EQ(unlock_state(1, -1, flags, &count), Code(0x80551604));
  EXPECT_EQ(unlock_state(1, 1, nullptr, &count), Code(0x80551604));
  for (const char *release :
       {"sceNpTrophyAbortHandle", "sceNpTrophyDestroyHandle", "sceNpTrophyDestroyContext"}) {
    // 3 was not created by this test and is still accepted, while 0 is refused with the trophy
    // family's bad-argument code.
    EXPECT_EQ(bound<int32_t(int32_t)>(release)(3), 0) << release;
    EXPECT_EQ(bound<int32_t(int32_t)>(release)(0), Code(0x80551604)) << release;
  }
}

TEST(Services, Devices) {
  uint8_t record[48];
  memset(record, 0xAA, sizeof record);
  EXPECT_EQ(bound<int32_t(uint32_t, void *)>("sceVoiceGetPortInfo")(1, record), 0);
  // The record is 40 bytes long: byte 39 is cleared and byte 40 keeps its marker.
  EXPECT_EQ(record[39], 0);
  EXPECT_EQ(record[40], 0xAA);
  // The caller passes its buffer size and gets back the number of bytes read, 0 here.
  uint32_t size = 100;
  EXPECT_EQ(bound<int32_t(uint32_t, void *, uint32_t *)>("sceVoiceReadFromOPort")(1, record, &size),
            0);
  EXPECT_EQ(size, 0u);
  auto mouse_read = bound<int32_t(int32_t, void *, int32_t)>("sceMouseRead");
  memset(record, 0xAA, sizeof record);
  // The last argument counts records, not bytes: with 8 the call still returns one record and
  // clears all 40 bytes of it, but does not touch the space behind it. A count of 0 or a null
  // buffer is an error instead of an empty read.
  EXPECT_EQ(mouse_read(1, record, 8), 1);
  EXPECT_EQ(record[39], 0);
  EXPECT_EQ(record[40], 0xAA);
  EXPECT_EQ(mouse_read(1, record, 0), Code(0x80DF0001));
  EXPECT_EQ(mouse_read(1, nullptr, 1), Code(0x80DF0001));
}

// --- PlayGo ------------------------------------------------------------------

class PlayGo : public testing::Test {
 protected:
  // Runs once for the suite, before its first test. The process id in the folder name keeps test
  // processes running side by side apart. mkdir creates one level at a time, so parents come
  // first. The configure call makes the game folder the /app0 seen in the expected messages, which
  // is how PlayGo finds the file written by Initialize.
  static void SetUpTestSuite() {
    root_ = testing::TempDir() + "tovi-playgo-" + std::to_string(getpid());
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/game").c_str(), 0755);
    mkdir((root_ + "/game/sce_sys").c_str(), 0755);
    runtime_file_configure((root_ + "/game").c_str(), (root_ + "/user").c_str());
  }
  // Runs after the last PlayGo test, as the tests share the folder.
  static void TearDownTestSuite() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Writes "playgo-chunk.dat" (null: removes it) and initialises PlayGo.
  static std::string Initialize(const std::string *bytes) {
    const std::string path = root_ + "/game/sce_sys/playgo-chunk.dat";
    // The old file goes first, so a null argument really leaves none behind from the previous
    // case.
    unlink(path.c_str());
    // The stream is a temporary that is destroyed at the end of the statement. This closes and
    // flushes the file before PlayGo reads it below.
    if (bytes != nullptr) std::ofstream(path, std::ios::binary) << *bytes;
    testing::internal::CaptureStdout();
    // An EXPECT, because this helper returns a string. The capture starts right before the call,
    // so the result holds just what the initialisation printed.
    EXPECT_EQ(bound<int32_t(const void *)>("scePlayGoInitialize")(nullptr), 0);
    return testing::internal::GetCapturedStdout();
  }

  // Builds a 64-byte file: 4 letters, 6 fixed bytes, the chunk count at offsets 10 and 11 with the
  // low byte first, and 52 zeros. For 300, or 0x012C, the count bytes are 0x2C and 0x01. The
  // explicit lengths are needed because the strings contain zero bytes, where a plain literal
  // would end early.
  static std::string Header(uint16_t chunks) {
    std::string bytes = "plgo";
    bytes += std::string("\x01\x00\x00\x00\x01\x00", 6);
    bytes += static_cast<char>(chunks & 0xFF);
    bytes += static_cast<char>(chunks >> 8);
    bytes += std::string(52, '\0');
    return bytes;
  }

  // PlayGo has a single handle, 1, so callers may open it again and again. The checks sit here so
  // that each test using Open also confirms that value.
  static uint32_t Open() {
    uint32_t handle = 0;
    EXPECT_EQ(bound<int32_t(uint32_t *, const void *)>("scePlayGoOpen")(&handle, nullptr), 0);
    EXPECT_EQ(handle, 1u);
    return handle;
  }

  static inline std::string root_;
};

TEST_F(PlayGo, ChunksFromTheFile) {
  // 300 does not fit in one byte, so a reader that ignored the count's high byte would find 44
  // chunks and fail here.
  const std::string file = Header(300);
  EXPECT_EQ(Initialize(&file), "Runtime: PlayGo initialized; 300 chunks, all installed locally\n");
  const uint32_t handle = Open();
  auto chunk_ids =
      bound<int32_t(uint32_t, uint16_t *, uint32_t, uint32_t *)>("scePlayGoGetChunkId");
  uint16_t ids[8] = {};
  uint32_t count = 0;
  // A null array with capacity 0 asks for the total. With an array, count becomes the number of
  // ids written, which the capacity of 8 limits below.
  EXPECT_EQ(chunk_ids(handle, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(chunk_ids(handle, ids, 8, &count), 0);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(ids[7], 7);
  // Capacity 0 is valid only together with a null array; with a real one it is a bad size. A null
  // count and an unknown handle have codes of their own.
  EXPECT_EQ(chunk_ids(handle, ids, 0, &count), Code(0x80B2000B));
  EXPECT_EQ(chunk_ids(handle, ids, 8, nullptr), Code(0x80B2000A));
  EXPECT_EQ(chunk_ids(2, ids, 8, &count), Code(0x80B20009));

  auto locus = bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint8_t *)>("scePlayGoGetLocus");
  // Ids run from 0 to 299, so 299 is the last one known and 300 the first unknown.
  const uint16_t asked[3] = {0, 299, 300};
  uint8_t loci[3] = {9, 9, 9};
  EXPECT_EQ(locus(handle, asked, 2, loci), 0);
  EXPECT_EQ(loci[0], 3);
  EXPECT_EQ(loci[1], 3);
  // Restores the markers, so that the next checks see what this failing call wrote and not the
  // answers of the earlier one.
  loci[0] = loci[1] = 9;
  EXPECT_EQ(locus(handle, asked, 3, loci), Code(0x80B2000C));
  EXPECT_EQ(loci[1], 3);  // in order, up to the first unknown chunk
  EXPECT_EQ(loci[2], 9);
  EXPECT_EQ(locus(handle, asked, 0, loci), Code(0x80B2000B));
  EXPECT_EQ(locus(handle, nullptr, 1, loci), Code(0x80B2000A));

  auto progress =
      bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint64_t *)>("scePlayGoGetProgress");
  uint64_t done_total[2] = {};
  EXPECT_EQ(progress(handle, asked, 2, done_total), 0);
  // Two chunks were asked about, yet the answer is 1 done of 1 in total: it says finished and does
  // not grow with the number of ids.
  EXPECT_EQ(done_total[0], 1u);
  EXPECT_EQ(done_total[1], 1u);
  EXPECT_EQ(progress(handle, asked, 3, done_total), Code(0x80B2000C));
  // The third id, 300, is unknown, but unlike locus and progress this call does not reject it and
  // reports no time left.
  uint64_t eta = 9;
  EXPECT_EQ(bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint64_t *)>("scePlayGoGetEta")(
                handle, asked, 3, &eta),
            0);
  EXPECT_EQ(eta, 0u);
  int32_t speed = 0;
  EXPECT_EQ(bound<int32_t(uint32_t, int32_t *)>("scePlayGoGetInstallSpeed")(handle, &speed), 0);
  EXPECT_EQ(speed, 2);
  EXPECT_EQ(bound<int32_t(uint32_t)>("scePlayGoSetInstallSpeed")(handle), 0);
  EXPECT_EQ(bound<int32_t(uint32_t)>("scePlayGoSetLanguageMask")(handle), 0);
  auto set_todo = bound<int32_t(uint32_t, const void *, uint32_t)>("scePlayGoSetToDoList");
  auto get_todo = bound<int32_t(uint32_t, void *, uint32_t, uint32_t *)>("scePlayGoGetToDoList");
  uint8_t todo[16];
  EXPECT_EQ(set_todo(handle, todo, 1), 0);
  EXPECT_EQ(set_todo(handle, todo, 0), Code(0x80B2000B));
  EXPECT_EQ(set_todo(handle, nullptr, 1), Code(0x80B2000A));
  // An entry was accepted above, yet the list reads back empty. count starts at 5 so that the 0
  // must be written.
  count = 5;
  EXPECT_EQ(get_todo(handle, todo, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(get_todo(handle, todo, 0, &count), Code(0x80B2000B));
  auto close = bound<int32_t(uint32_t)>("scePlayGoClose");
  EXPECT_EQ(close(handle), 0);
  // Closing makes the handle unknown to the other calls too, although its number will be handed
  // out again by the next open.
  EXPECT_EQ(close(handle), Code(0x80B20009));
  EXPECT_EQ(chunk_ids(handle, ids, 8, &count), Code(0x80B20009));
  // Opening again needs no new initialisation after a close. Terminating then drops the open
  // handle, so closing it fails.
  Open();
  EXPECT_EQ(bound<int32_t()>("scePlayGoTerminate")(), 0);
  EXPECT_EQ(close(1), Code(0x80B20009));
}

// Short files and files that claim no chunks are damaged: a clear line, and
// one chunk; a missing file means one chunk (the file family traces the open).
TEST_F(PlayGo, DamagedAndMissingFiles) {
  // 11 bytes is one short of the required 12: the low byte of the count is there and the high one
  // is missing. The 5 must not be taken from such a file.
  const std::string short_file = Header(5).substr(0, 11);
  const std::string empty = "";
  // Full length and readable, so it passes the size check and is rejected for its count of 0
  // alone.
  const std::string no_chunks = Header(0);
  const struct {
    const std::string *bytes;
    std::string out;
  } cases[] = {
      {&short_file,
       "Runtime: PlayGo: /app0/sce_sys/playgo-chunk.dat is damaged (11 bytes, its header needs "
       "12); one chunk assumed\n"},
      {&empty,
       "Runtime: PlayGo: /app0/sce_sys/playgo-chunk.dat is damaged (0 bytes, its header needs "
       "12); one chunk assumed\n"},
      {&no_chunks,
       "Runtime: PlayGo: /app0/sce_sys/playgo-chunk.dat is damaged (it lists no chunks); one "
       "chunk assumed\n"},
      {nullptr, "Runtime: open(/app0/sce_sys/playgo-chunk.dat) -> not found\n"},
  };
  // Whatever is wrong with the file, initialisation succeeds and ends with the same line, after
  // the case's own message.
  for (const auto &c : cases) {
    EXPECT_EQ(Initialize(c.bytes),
              c.out + "Runtime: PlayGo initialized; 1 chunks, all installed locally\n");
    const uint32_t handle = Open();
    // Chunk 0 must be known and chunk 1 unknown, which proves that exactly one chunk was assumed
    // and not merely printed.
    const uint16_t chunk[2] = {0, 1};
    uint8_t loci[2] = {};
    EXPECT_EQ(bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint8_t *)>("scePlayGoGetLocus")(
                  handle, chunk, 1, loci),
              0);
    EXPECT_EQ(bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint8_t *)>("scePlayGoGetLocus")(
                  handle, chunk + 1, 1, loci),
              Code(0x80B2000C));
    // Leaves no open handle for the next case; the return value does not matter here.
    bound<int32_t(uint32_t)>("scePlayGoClose")(handle);
  }
}

// Handles, chunk ids, counts and pointers at the ends of their ranges, and
// calls out of order: the PlayGo codes, never a fault.
TEST_F(PlayGo, HostileHandlesIdsAndCounts) {
  const std::string file = Header(4);
  // Initialising a second time without terminating is allowed: the call below succeeds again and
  // prints its line as if it were the first.
  Initialize(&file);
  EXPECT_EQ(Initialize(&file), "Runtime: PlayGo initialized; 4 chunks, all installed locally\n");
  auto chunk_ids =
      bound<int32_t(uint32_t, uint16_t *, uint32_t, uint32_t *)>("scePlayGoGetChunkId");
  auto locus = bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint8_t *)>("scePlayGoGetLocus");
  auto progress =
      bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint64_t *)>("scePlayGoGetProgress");
  auto eta = bound<int32_t(uint32_t, const uint16_t *, uint32_t, uint64_t *)>("scePlayGoGetEta");
  auto close = bound<int32_t(uint32_t)>("scePlayGoClose");
  uint16_t ids[8] = {};
  uint8_t loci[8] = {};
  uint64_t out[2] = {};
  uint32_t count = 0;
  // Before Open, and with handles that were never handed out.
  EXPECT_EQ(bound<int32_t()>("scePlayGoTerminate")(), 0);
  // Terminating what is already terminated, with no handle open, still answers 0.
  EXPECT_EQ(bound<int32_t()>("scePlayGoTerminate")(), 0);
  // Handle 1 is in the list because it is the number a successful open would return; before that
  // it must be as unknown as the others.
  for (uint32_t handle : {0u, 1u, 2u, UINT32_MAX}) {
    EXPECT_EQ(chunk_ids(handle, ids, 8, &count), Code(0x80B20009)) << handle;
    EXPECT_EQ(locus(handle, ids, 1, loci), Code(0x80B20009)) << handle;
    EXPECT_EQ(close(handle), Code(0x80B20009)) << handle;
  }
  // Nothing is opened when the handle cannot be stored; the caller gets the bad-pointer code.
  EXPECT_EQ(bound<int32_t(uint32_t *, const void *)>("scePlayGoOpen")(nullptr, nullptr),
            Code(0x80B2000A));
  const uint32_t handle = Open();
  EXPECT_EQ(Open(), handle);  // opened twice: the same handle
  EXPECT_EQ(chunk_ids(UINT32_MAX, ids, 8, &count), Code(0x80B20009));

  // Chunk ids at and past the count, up to the largest u16.
  for (uint16_t id : {uint16_t{4}, uint16_t{5}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    // A known chunk comes first, so the call has to fail at the second id and not at the start.
    // With 4 chunks, id 4 is already one too many.
    const uint16_t asked[2] = {0, id};
    EXPECT_EQ(locus(handle, asked, 2, loci), Code(0x80B2000C)) << id;
    EXPECT_EQ(progress(handle, asked, 2, out), Code(0x80B2000C)) << id;
  }

  // Pointers the guest does not own, and counts of 2^32 - 1 over ids that
  // run into an unmapped page.
  auto *pages = static_cast<uint8_t *>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // Makes the second 4096 bytes inaccessible. The pointers below sit exactly on that boundary:
  // what lies before them can be used, and touching what they point to would fault if the call did
  // not check first.
  ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
  auto *unmapped16 = reinterpret_cast<uint16_t *>(pages + 4096);
  auto *unmapped32 = reinterpret_cast<uint32_t *>(pages + 4096);
  auto *unmapped64 = reinterpret_cast<uint64_t *>(pages + 4096);
  // Anonymous memory starts out as zeros, so these three ids all name chunk 0, which exists.
  const uint16_t *tail_ids = unmapped16 - 3;  // three chunk-0 ids before the unmapped page
  EXPECT_EQ(locus(handle, unmapped16, 1, loci), Code(0x80B2000A));
  EXPECT_EQ(locus(handle, ids, 1, pages + 4096), Code(0x80B2000A));
  // The count runs far past the three readable ids, so the call must check memory as it goes
  // rather than reject or trust the count up front. The third answer, checked next, shows that it
  // got through the readable ids before failing.
  EXPECT_EQ(locus(handle, tail_ids, UINT32_MAX, loci), Code(0x80B2000A));
  EXPECT_EQ(loci[2], 3);
  EXPECT_EQ(progress(handle, tail_ids, UINT32_MAX, out), Code(0x80B2000A));
  EXPECT_EQ(progress(handle, ids, 1, unmapped64), Code(0x80B2000A));
  // The result is two 64-bit words. This pointer has room for the first one only, so checking just
  // the start of the output would not be enough.
  EXPECT_EQ(progress(handle, ids, 1, unmapped64 - 1), Code(0x80B2000A));  // half mapped
  EXPECT_EQ(eta(handle, ids, 1, unmapped64), Code(0x80B2000A));
  EXPECT_EQ(chunk_ids(handle, nullptr, 0, unmapped32), Code(0x80B2000A));
  // There is room for two ids before the boundary and there are 4 chunks to list, so the third
  // write is the one that has to be caught.
  EXPECT_EQ(chunk_ids(handle, unmapped16 - 2, UINT32_MAX, &count), Code(0x80B2000A));
  EXPECT_EQ(bound<int32_t(uint32_t, int32_t *)>("scePlayGoGetInstallSpeed")(
                handle, reinterpret_cast<int32_t *>(unmapped32)),
            Code(0x80B2000A));
  EXPECT_EQ(bound<int32_t(uint32_t, void *, uint32_t, uint32_t *)>("scePlayGoGetToDoList")(
                handle, ids, UINT32_MAX, unmapped32),
            Code(0x80B2000A));
  // A capacity of 2^32 - 1 over a real array writes only the chunks there are.
  uint16_t many[6] = {9, 9, 9, 9, 9, 9};
  // The capacity exceeds the array, but just 4 ids exist, so writing ends at many[3] and the
  // marker in many[4] stays.
  EXPECT_EQ(chunk_ids(handle, many, UINT32_MAX, &count), 0);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(many[3], 3);
  EXPECT_EQ(many[4], 9);
  // Unaligned ids and outputs.
  alignas(8) uint8_t bytes[32] = {};
  // Starting one byte into an aligned buffer makes the ids odd-addressed. They take bytes 1 to 4,
  // the loci bytes 9 and 10, and the progress words bytes 13 to 28, so nothing overlaps and it all
  // fits in 32 bytes. The ids are zero and so name chunk 0.
  auto *odd_ids = reinterpret_cast<uint16_t *>(bytes + 1);
  EXPECT_EQ(locus(handle, odd_ids, 2, bytes + 9), 0);
  EXPECT_EQ(progress(handle, odd_ids, 2, reinterpret_cast<uint64_t *>(bytes + 13)), 0);
  // The unmapped pointers are not used after this point.
  munmap(pages, 8192);

  EXPECT_EQ(close(handle), 0);
  // The failed calls above must not have closed the handle, so the first close works and the
  // second finds nothing open.
  EXPECT_EQ(close(handle), Code(0x80B20009));
  EXPECT_EQ(locus(handle, ids, 1, loci), Code(0x80B20009));
}

}  // namespace
}  // namespace services_test
