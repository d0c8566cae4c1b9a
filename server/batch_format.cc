/*
 * Builds the byte body of one batch and reads the reply against the same list of requests.
 * BuildServerPayload puts the connection's own requests in front of the caller's, so the list it
 * changed is the one ReadBatchReply must get: entries are matched by position as well as by id.
 * ReadBatchReply checks the header, then hands entries to ReadRequest until one fails; after that
 * it reads no more, since the place in the stream is no longer known.
 */
#include "server/batch_format.h"

#include "base/diagnostics.h"
#include "platform/dispatch.h"
#include "platform/exception.h"
#include "protobuf/schemas/vdwclientinformation.pb.h"
#include "protobuf/schemas/vdwclientproperties.pb.h"
#include "server/client_state.h"
#include "server/protobuffer_request.h"

namespace qvtcore::zoma {

namespace {

// Shared by a body that could not be written and a reply that could not be read, so a request's
// handler sees the same code for both.
platform::Error unreadable() {
  return platform::Error(QVTZOMAConnectionErrorDomain, kQVTZOMAConnectionErrorUnreadableReply);
}

// Treats an absent text and an empty one alike, so the message field stays unset for both.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

platform::Ref<QVTZOMABlocksRequest> UserCookieRequest(const platform::Ref<QVTZOMAClientState>& state) {
  return QVTZOMABlocksRequest::requestWithID(
      kUserCookieRequestID, nullptr, [state](utils::JavaDataInput* input, QVTZOMAConnectionProtocol*) {
        const std::uint64_t cookie = static_cast<std::uint64_t>(input->ReadLong());
        // The read happens on the caller's thread while the state is changed on the main queue;
        // the block holds its own Ref for that later run. Without a state the cookie is still
        // read, which keeps the stream in place for the next entry.
        if (state) platform::DispatchQueue::main()->async([state, cookie] { state->updateUserCookie(cookie); });
        return true;
      });
}

platform::Ref<QVTZOMAProtobufferRequest> ClientPropertiesRequest(const BatchContext& context, bool suppressUserState) {
  QVTZOMAConnectionProtocol* connection = context.connection;
  platform::Ref<QVTZOMAClientDescription> description = connection->clientDescription();
  platform::Ref<QVTZOMAClientState> state = connection->clientState();
  const std::uint64_t tokens = description->enabledVDWTokens();

  auto message = QVTx_VDWClientPropertiesRequestProto::message();
  if (std::optional<std::string> cohort = state->clientCohort(); nonEmpty(cohort)) message->setCohort(*cohort);
  if (std::optional<std::string> country = connection->legalCountry(); nonEmpty(country)) {
    message->setLegalCountry(*country);
  }
  message->setGzipEnabled(true);
  message->setPemrowEnabled(true);
  message->setApplicationName(description->bundleID());
  message->setVoiceSearchEnabled(connection->voiceSearchEnabled());
  message->setMapTileCacheType(1);
  if (description->SDKAppVersion()) message->setApiApplicationVersion(*description->SDKAppVersion());
  if (description->basedOnVDWVersion()) message->setBasedOnVdwVersion(*description->basedOnVDWVersion());
  for (std::int32_t id : connection->experimentIDs()) message->experimentIdArray()->addInt32(id);
  if (description->APIKey()) {
    message->iosApiAppFingerprint()->setApiKey(*description->APIKey());
    // Set only beside an API key, so the field is absent, not false, for an application without
    // one. The bundle id below goes out either way.
    message->setEnterpriseApi(description->enterpriseSDK());
  }
  message->iosApiAppFingerprint()->setBundleId(description->bundleID());
  if (tokens & kQVTZOMATokenOptionHamselCookie) {
    message->setHamselCookieEnabled(true);
    if (std::optional<std::string> hamsel = state->hamselCookie()) message->setHamselZuvCookie(*hamsel);
  }
  // With user state suppressed these fields are left unset, which a receiver can tell apart from
  // false or zero.
  if (!suppressUserState) {
    if (tokens & kQVTZOMATokenOptionDunmerryToken) {
      message->setDunmerryTokenEnabled(true);
      platform::Ref<QVTx_VDWDunmerryTokenProto> token = state->dunmerryToken();
      // An empty token stands in while none is held, so the field is present whenever the option
      // is on.
      platform::Ref<QVTx_VDWDunmerryTokenProto> sent = token ? token->copy() : QVTx_VDWDunmerryTokenProto::message();
      message->setDunmerryToken(sent.get());
    }
    message->setHasLocationFix(connection->hasLocationFix());
    message->setScreenPixelDensity(description->screenDensity());
    auto density = QVTx_VDWClientInformation_PixelDensity::message();
    density->setIosScreenScale(description->screenScale());
    message->setPixelDensity(density.get());
    message->setNavigationUsage(connection->navUsage());
    message->setOsVersion(description->osVersion());
    message->setVoiceCellularDevice(context.hasCellularVoice);
    message->setDataCellularDevice(context.hasCellularData);
  }

  // Copied out of the context because the handler runs later on the main queue, when the caller's
  // context may be gone.
  std::function<void()> handled = context.clientPropertiesHandled;
  return QVTZOMAProtobufferRequest::requestWithID(
      kClientPropertiesRequestID, message, QVTx_VDWClientPropertiesResponseProto::messageClass(),
      platform::DispatchQueue::main(),
      [state, suppressUserState, handled](platform::Ref<QVTx_PBGeneratedMessage> response,
                                          std::optional<platform::Error>) {
        // A failure arrives without a response: the state is left as it was, but the callback
        // below still runs, so whoever waits for it is released either way.
        if (response) {
          state->updateFromVDWClientPropertiesResponseProto(
              static_cast<QVTx_VDWClientPropertiesResponseProto*>(response.get()), suppressUserState);
        }
        if (handled) handled();
      });
}

platform::Bytes BuildServerPayload(Requests& requests, const BatchContext& context) {
  QVTZOMAConnectionProtocol* connection = context.connection;
  const bool suppressUserState = connection->suppressUserState();
  platform::Ref<QVTZOMAClientState> state = connection->clientState();
  platform::Ref<QVTZOMAClientDescription> description = connection->clientDescription();
  // Read once, so that the choice to ask for a cookie and the value written in the header rest on
  // the same number.
  const std::uint64_t cookie = state->userCookie();

  requests.insert(requests.begin(), ClientPropertiesRequest(context, suppressUserState));
  // Inserted after 62 so that it lands before it: [75] becomes [62, 75], then [15, 62, 75].
  if (!suppressUserState && cookie == 0) requests.insert(requests.begin(), UserCookieRequest(state));

  utils::JavaDataOutput output(4096);
  try {
    output.WriteShort(static_cast<short>(kBatchProtocolVersion));
    output.WriteLong(suppressUserState ? 0 : static_cast<long long>(cookie));
    output.WriteUTF(description->firstLanguage());
    output.WriteUTF(description->platformID());
    output.WriteUTF(description->softwareVersion());
    output.WriteUTF(description->distributionChannel());
    for (const platform::Ref<QVTZOMAConnectionRequest>& request : requests) {
      // Only 16 bits travel, while ReadRequest compares the full id. An id of 70000 would go out
      // as 4464 and its reply would never match, so ids must lie within 0 to 65535.
      output.WriteShort(static_cast<short>(request->requestID()));
      request->asyncSerializeRequestData(&output, connection);
    }
  } catch (const platform::Exception&) {
    // A string too long for its count: the body cannot be sent, so no reply
    // will answer these requests; tell each of them now, and only now.
    Requests failed;
    // Emptied before the failures are handed out, so the caller's list holds nothing by the time a
    // request hears of its failure.
    failed.swap(requests);
    for (const platform::Ref<QVTZOMAConnectionRequest>& request : failed) {
      request->asyncRequestFailed(unreadable(), connection);
    }
    return platform::Bytes();
  }
  return output.data();
}

bool ReadRequest(QVTZOMAConnectionRequest* request, utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection) {
  bool ok = false;
  // Anything thrown while reading counts as giving up. The failure is reported after the try
  // block, so it goes out once; a request that answers false must therefore not have reported an
  // outcome itself.
  try {
    const std::uint16_t id = input->ReadUnsignedShort();
    if (static_cast<std::int32_t>(id) == request->requestID()) ok = request->asyncReadResponse(input, connection);
  } catch (...) {
    ok = false;
  }
  if (!ok) request->asyncRequestFailed(unreadable(), connection);
  return ok;
}

ReplyOutcome ReadBatchReply(utils::JavaDataInput* input, const std::optional<std::string>& contentType,
                            const std::optional<platform::Error>& transportError, const Requests& requests,
                            QVTZOMAConnectionProtocol* connection) {
  ReplyOutcome outcome;
  std::optional<platform::Error> error = transportError;
  // A missing content type compares unequal too and is refused. A transport error skips this check
  // and keeps its own code.
  if (!error && contentType != kBatchContentType) error = unreadable();
  if (!error) {
    try {
      if (input->ReadUnsignedShort() != kBatchProtocolVersion) error = unreadable();
    } catch (const utils::DataInputProvider::NotEnoughDataException&) {
      error = unreadable();
    }
  }
  // Taken before any entry is read, so a later bad entry leaves it true while the outcome's error
  // is set.
  outcome.headerGood = !error;
  for (const platform::Ref<QVTZOMAConnectionRequest>& request : requests) {
    if (error) {
      request->asyncRequestFailed(*error, connection);
    } else if (!ReadRequest(request.get(), input, connection)) {
      // ReadRequest has already failed this request; the error set here reaches only those after
      // it.
      error = unreadable();
    }
  }
  outcome.error = error;
  return outcome;
}

void ReportUnreadReplyBytes() {
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr, "Failed to read all the data in non error case");
}

}  // namespace qvtcore::zoma
