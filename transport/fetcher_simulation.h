#pragma once

// What the fetcher's test simulation offers beside its member functions
// (QVTx_PLWSessionFetcher::simulateFetchForTestBlock and friends): reading a
// whole input stream, as a simulated upload reads its body stream.
//
// Threading: call from any thread; the stream is read on the calling thread.

#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/input_stream.h"
#include "platform/ref.h"
#include "transport/session_fetcher.h"

// Opens the stream, reads it in pieces of 512 bytes while it has bytes
// available, and closes it: the bytes, or nullopt and the stream's error.
std::optional<platform::Bytes> QVTx_PLWDataFromInputStream(const platform::Ref<platform::InputStream>& stream,
                                                            std::optional<platform::Error>* outError);
