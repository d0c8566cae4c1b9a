// libFuzzer target: the batch reply reader. The input is the reply to a
// batch of three protocol-buffer requests (client parameters, a resource,
// user events). Whatever it holds, every request is answered exactly once;
// an answer without an error carries a message that survives the round trip,
// and a failure is the connection's code 100 (unreadable) or 101 (a message
// that does not inflate or parse).

#include <atomic>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/message_round_trip.h"
#include "platform/dispatch.h"
#include "protobuf/schemas/vdwclientparameters.pb.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "protobuf/schemas/vdwuserevent3request.pb.h"
#include "server/batch_format.h"
#include "server/connection_fake.h"
#include "server/protobuffer_request.h"

namespace {

struct Answers {
  std::atomic<int> calls[3] = {0, 0, 0};
  std::atomic<bool> bad{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  static auto connection = qvt_testing::FakeZOMAConnection::create();
  static auto queue = platform::DispatchQueue::serial("fuzz.batch-reply");
  const struct {
    std::int32_t id;
    platform::Ref<QVTx_PBGeneratedMessage> message;
    const QVTx_PBMessageClass* replyClass;
  } kinds[] = {
      {75, QVTx_VDWClientParametersRequestProto::message(), QVTx_VDWClientParametersResponseProto::messageClass()},
      {39, QVTx_VDWResourceRequestProto::message(), QVTx_VDWResourceResponseProto::messageClass()},
      {145, QVTx_VDWUserEvent3RequestProto::message(), QVTx_VDWUserEvent3ResponseProto::messageClass()},
  };
  auto answers = std::make_shared<Answers>();
  qvtcore::zoma::Requests requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(QVTZOMAProtobufferRequest::requestWithID(
        kinds[i].id, kinds[i].message, kinds[i].replyClass, queue,
        [answers, i, replyClass = kinds[i].replyClass](platform::Ref<QVTx_PBGeneratedMessage> response,
                                                       std::optional<platform::Error> error) {
          ++answers->calls[i];
          if (error) {
            if (error->code() != 100 && error->code() != 101) answers->bad = true;
          } else if (response) {
            fuzz_support::checkMessageRoundTrip(replyClass, response->data(), nullptr);
          } else {
            answers->bad = true;
          }
        }));
  }
  qvtcore::utils::PtrDataInputProvider provider(data, size);
  qvtcore::utils::JavaDataInput input(&provider);
  qvtcore::zoma::ReadBatchReply(&input, std::string(qvtcore::zoma::kBatchContentType), std::nullopt, requests,
                                connection.get());
  // The handlers run on their queue; a block behind them sees them all done.
  queue->sync([] {});
  for (const auto& calls : answers->calls) QVT_FUZZ_CHECK(calls == 1);
  QVT_FUZZ_CHECK(!answers->bad);
  return 0;
}
