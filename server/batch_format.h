#pragma once

// The bytes of one batch: the body the client posts and the reply it reads.
//
// Body: the protocol version (16 bits, 24), the user cookie (64 bits; 0 with
// no cookie or with user state suppressed), four counted strings (first
// language, platform id, software version, distribution channel), then one
// entry per request: the low 16 bits of its id and whatever it writes. The
// connection's own two requests go first: the user-cookie request (15) when
// there is no cookie and user state is not suppressed, and always the
// client-properties request (62).
//
// Reply: the content type "application/binary", the version 24, then per
// request of the body, in order, its id and its reply. Errors given to the
// requests are code 100 of the connection's domain (unreadable reply) or the
// transport's own; a request whose own reader gives up is failed with 100 by
// the reader (once), and every later one with 100 too.
//
//   std::vector<platform::Ref<QVTZOMAConnectionRequest>> requests = ...;
//   platform::Bytes body = qvtcore::zoma::BuildServerPayload(requests, context);
//   ... post it, then over the reply:
//   qvtcore::zoma::ReadBatchReply(&input, contentType, transportError, requests, connection);
//
// Both run before and without the connection object: the context carries
// what they read of it, so they are driven over in-memory bytes in tests.
//
// Threading: the builder runs on the thread that reads the body, the reader
// on the reply-reader queue; neither takes a lock of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/ref.h"
#include "server/connection_protocol.h"
#include "server/connection_request.h"
#include "server/data_stream.h"

class QVTZOMABlocksRequest;
class QVTZOMAProtobufferRequest;

namespace qvtcore::zoma {

inline constexpr std::uint16_t kBatchProtocolVersion = 24;
inline constexpr std::int32_t kUserCookieRequestID = 15;
inline constexpr std::int32_t kClientPropertiesRequestID = 62;
inline constexpr const char* kBatchContentType = "application/binary";

using Requests = std::vector<platform::Ref<QVTZOMAConnectionRequest>>;

// What the body builder reads of the connection besides its protocol.
struct BatchContext {
  QVTZOMAConnectionProtocol* connection = nullptr;
  bool hasCellularVoice = false;
  bool hasCellularData = false;
  // Runs on the main queue once the client-properties reply (or its
  // failure) was handled: the connection re-evaluates its cookie wait.
  std::function<void()> clientPropertiesHandled;
};

// Request 15: no bytes; its reader takes the signed 64-bit cookie and hands
// it, as unsigned, to the state's updateUserCookie on the main queue.
platform::Ref<QVTZOMABlocksRequest> UserCookieRequest(const platform::Ref<QVTZOMAClientState>& state);

// Request 62, filled from the connection's description, state and settings
// with `suppressUserState` as it is when the body is built. Its handler (main
// queue) updates the state from the reply, then runs
// `context.clientPropertiesHandled`.
platform::Ref<QVTZOMAProtobufferRequest> ClientPropertiesRequest(const BatchContext& context, bool suppressUserState);

// Puts 62 and, when it applies, 15 at the front of `requests`, writes the
// header and every entry, and answers the bytes. When a string of the body
// cannot be written (longer than 65,535 bytes encoded) every request of
// `requests` is failed with 100, once, `requests` is emptied and the answer
// is empty: there is nothing left for a reply to answer.
platform::Bytes BuildServerPayload(Requests& requests, const BatchContext& context);

// Reads one entry: the id, compared with the request's full id, then the
// request's reply. Any failure (short id, another id, the request's reader
// answering false or throwing) fails the request with 100, once; answers
// false then.
bool ReadRequest(QVTZOMAConnectionRequest* request, utils::JavaDataInput* input, QVTZOMAConnectionProtocol* connection);

struct ReplyOutcome {
  // The header (transport, content type, version) was good.
  bool headerGood = false;
  // The error set when the last request was handled (none when every entry
  // was read).
  std::optional<platform::Error> error;
};

// The reader's checks in order: the transport error, the content type
// (exactly "application/binary"), the version; then each request read or
// failed (after a failure, every later one gets 100).
ReplyOutcome ReadBatchReply(utils::JavaDataInput* input, const std::optional<std::string>& contentType,
                            const std::optional<platform::Error>& transportError, const Requests& requests,
                            QVTZOMAConnectionProtocol* connection);

// The console report for a reply that holds more than its requests read
// ("Failed to read all the data in non error case"; silent under test).
void ReportUnreadReplyBytes();

}  // namespace qvtcore::zoma
